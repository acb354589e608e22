// Wall time of one whole rkdemo run against a live rk512_server with its
// simulated controller, as a ratio to the time that a correct pair must wait:
// 0.2 s to open the general job, 0.4 s for test part 1 (20 cycles of two
// 10 ms naps), 4.2 s for test part 2 (20 cycles of 10 + 100 + 100 ms),
// 0.2 s to open the poll job, 19.2 s for test part 3 (19 poll rasters of 1 s
// plus the first cycle) and the two releases: about 24.2 s.
//
// Usage: bench_demo [runs]   (default 1; a fresh server for every run)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "test_support.h"

#ifndef RK512_DEMO_PATH
#define RK512_DEMO_PATH "rkdemo"
#endif

namespace {

constexpr double kFloorSeconds = 24.2;
constexpr int kDemoBoundMs = 180000;

// Runs the demo on rc_file with its output thrown away; returns its exit
// status and the seconds it took.
int run_demo(const std::string& rc_file, double* seconds) {
  std::fflush(stdout);
  std::fflush(stderr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 1);
    execl(RK512_DEMO_PATH, RK512_DEMO_PATH, rc_file.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  const int status = rk512::test::wait_child(pid, kDemoBoundMs);
  *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
  std::vector<double> times;
  for (int run = 0; run < runs; ++run) {
    rk512::test::ServerProcess server;
    if (!server.ready()) {
      std::fprintf(stderr, "bench_demo: server did not start\n%s", server.log().c_str());
      return 1;
    }
    double seconds = 0;
    const int status = run_demo(server.rc_file(), &seconds);
    if (status != 0) {
      std::fprintf(stderr, "bench_demo: rkdemo ended with status %d\n", status);
      return 1;
    }
    std::printf("run %d: demo wall time %.3f s, ratio to floor %.4f\n", run + 1, seconds,
                seconds / kFloorSeconds);
    times.push_back(seconds);
  }
  std::sort(times.begin(), times.end());
  const double median = times[times.size() / 2];
  std::printf(
      "demo: median wall time %.3f s over %d run(s), floor %.1f s, ratio %.4f (goal <= 1.02)\n",
      median, runs, kFloorSeconds, median / kFloorSeconds);
  return 0;
}
