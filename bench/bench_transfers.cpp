// Blocking transfers of 10 words against a live server: the median time of a
// fetch and of a write, each as a ratio to the one 10 ms nap after the
// hand-over that it cannot avoid, and the client's CPU time as a share of
// its wall time.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "bench_timing.h"

namespace {

using rk512::bench::Clock;
using rk512::bench::ms_between;
using rk512::bench::report;

constexpr int kCycles = 100;
constexpr int kWords = 10;
constexpr int kBufsize = 512;
constexpr int kTimeoutS = 10;
constexpr double kNapFloorMs = 10.0;

// User plus system time of this whole process, in milliseconds. RUSAGE_SELF leaves out child
// processes, so a server running as its own process adds nothing here.
double cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

}  // namespace

int main() {
  rk512::test::ServerProcess server;
  if (!rk512::bench::attach(server)) return 1;
  const int job = rk512m_open_auftr(0, kBufsize, kTimeoutS);
  if (job < 0) {
    std::fprintf(stderr, "opening a job gave %d\n", job);
    return 1;
  }

  // One buffer serves both directions: each fetch overwrites it and the next cycle increments what
  // came back. If the controller returns what was written, the cycles write 1, 2, up to 100, so no
  // write repeats the previous values.
  std::vector<std::uint16_t> words(kWords, 0);
  std::vector<double> fetch_ms, write_ms;
  unsigned char stat3964 = 0, stat512 = 0;
  const double cpu_start = cpu_ms();
  const auto wall_start = Clock::now();
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    for (std::uint16_t& w : words) ++w;
    const auto t0 = Clock::now();
    const int written = rkm_write(0, static_cast<unsigned char>(job), words.data(), 'D', 100, 0,
                                  kWords, 255, 15, 0, kTimeoutS, &stat3964, &stat512);
    const auto t1 = Clock::now();
    const int fetched = rkm_fetch(0, static_cast<unsigned char>(job), words.data(), 'D', 100, 0,
                                  kWords, 255, 15, 0, kTimeoutS, &stat3964, &stat512);
    const auto t2 = Clock::now();
    // The blocking forms report success differently: 2 for a write, 0 for a fetch. One failure
    // ends the run, so the medians never mix in failed calls.
    if (written != 2 || fetched != 0) {
      std::fprintf(stderr, "cycle %d: write gave %d, fetch gave %d\n", cycle, written, fetched);
      return 1;
    }
    write_ms.push_back(ms_between(t0, t1));
    fetch_ms.push_back(ms_between(t1, t2));
  }
  const double wall = ms_between(wall_start, Clock::now());
  // Read after the wall clock, as cpu_start was read before it: the CPU window encloses the wall
  // window, so the share errs slightly high, not low.
  const double cpu = cpu_ms() - cpu_start;

  std::printf(
      "blocking transfers of %d words, %d cycles against a live server "
      "(goal: ratio at most 1.02, CPU below 1%%)\n",
      kWords, kCycles);
  report("fetch", fetch_ms, kNapFloorMs);
  report("write", write_ms, kNapFloorMs);
  // Each cycle makes two transfers, hence 200 in all: 4 ms of CPU over 2000 ms of wall time prints
  // 0.020 ms and 0.200%.
  std::printf("client CPU %.3f ms per transfer, %.3f%% of its wall time\n", cpu / (2 * kCycles),
              100.0 * cpu / wall);
  rk512m_close_shm(0, kTimeoutS);
  return 0;
}
