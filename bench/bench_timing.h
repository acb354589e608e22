// What the benchmarks against a live server share: timing, medians, the
// report line against a nap floor, and attaching to the server.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "rk512_client.h"
#include "test_support.h"

namespace rk512::bench {

using Clock = std::chrono::steady_clock;

inline double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// One line: median, min and max, and the median as a ratio to floor_ms.
inline void report(const char* what, const std::vector<double>& ms, double floor_ms) {
  const double m = median(ms);
  std::printf("%-8s median %8.2f ms  min %8.2f ms  max %8.2f ms  floor %6.1f ms  ratio %.3f\n",
              what, m, *std::min_element(ms.begin(), ms.end()),
              *std::max_element(ms.begin(), ms.end()), floor_ms, m / floor_ms);
}

// Attaches connection 0 to the server; says why on standard error if not.
inline bool attach(const test::ServerProcess& server) {
  if (!server.ready()) {
    std::fprintf(stderr, "server did not start:\n%s", server.log().c_str());
    return false;
  }
  if (rk512m_open_shm(0, server.rc_file().c_str(), 60) != 0) {
    std::fprintf(stderr, "cannot attach the server's segment\n");
    return false;
  }
  return true;
}

}  // namespace rk512::bench
