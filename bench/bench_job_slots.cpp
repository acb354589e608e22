// Job slot opening and release against a live server: the median time of
// each call, as a ratio to the naps it cannot avoid (opening: four naps of
// 50 ms; release: one nap of 10 ms).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "rk512_client.h"
#include "test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kCycles = 30;
constexpr int kBufsize = 512;
constexpr int kTimeoutS = 10;
constexpr double kOpenFloorMs = 4 * 50.0;
constexpr double kReleaseFloorMs = 10.0;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void report(const char* what, const std::vector<double>& ms, double floor_ms) {
  const double m = median(ms);
  std::printf("%-8s median %8.2f ms  min %8.2f ms  max %8.2f ms  floor %6.1f ms  ratio %.3f\n",
              what, m, *std::min_element(ms.begin(), ms.end()),
              *std::max_element(ms.begin(), ms.end()), floor_ms, m / floor_ms);
}

}  // namespace

int main() {
  rk512::test::ServerProcess server;
  if (!server.ready()) {
    std::fprintf(stderr, "server did not start:\n%s", server.log().c_str());
    return 1;
  }
  if (rk512m_open_shm(0, server.rc_file().c_str(), 60) != 0) {
    std::fprintf(stderr, "cannot attach the server's segment\n");
    return 1;
  }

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

  std::printf("job slots, %d cycles against a live server (goal: ratio at most 1.02)\n",
              kCycles);
  report("open", open_ms, kOpenFloorMs);
  report("release", release_ms, kReleaseFloorMs);
  rk512m_close_shm(0, kTimeoutS);
  return 0;
}
