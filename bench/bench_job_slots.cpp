// Job slot opening and release against a live server: the median time of
// each call, as a ratio to the naps it cannot avoid (opening: four naps of
// 50 ms; release: one nap of 10 ms).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_timing.h"

namespace {

using rk512::bench::Clock;
using rk512::bench::ms_between;
using rk512::bench::report;

constexpr int kCycles = 30;
constexpr int kBufsize = 512;
constexpr int kTimeoutS = 10;
constexpr double kOpenFloorMs = 4 * 50.0;
constexpr double kReleaseFloorMs = 10.0;

}  // namespace

int main() {
  rk512::test::ServerProcess server;
  if (!rk512::bench::attach(server)) return 1;

  std::vector<double> open_ms, release_ms;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    const auto t0 = Clock::now();
    const int job = rk512m_open_auftr(0, kBufsize, kTimeoutS);
    const auto t1 = Clock::now();
    if (job < 0) {
      std::fprintf(stderr, "cycle %d: opening gave %d\n", cycle, job);
      return 1;
    }
    const int released = rk512m_close_auftr(0, job, kTimeoutS);
    const auto t2 = Clock::now();
    if (released != 0) {
      std::fprintf(stderr, "cycle %d: release gave %d\n", cycle, released);
      return 1;
    }
    open_ms.push_back(ms_between(t0, t1));
    release_ms.push_back(ms_between(t1, t2));
  }

  std::printf("job slots, %d cycles against a live server (goal: ratio at most 1.02)\n", kCycles);
  report("open", open_ms, kOpenFloorMs);
  report("release", release_ms, kReleaseFloorMs);
  rk512m_close_shm(0, kTimeoutS);
  return 0;
}
