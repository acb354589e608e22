// CPU time of an idle rk512_server (no block owned, link free), as a share
// of one core, measured over a few seconds: from the nanoseconds on CPU of
// all its threads (/proc/<pid>/task/*/schedstat), and from the clock ticks
// of /proc/<pid>/stat as a cross-check.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "proc_cpu.h"
#include "test_support.h"

namespace {

constexpr int kMeasureSeconds = 5;

}  // namespace

int main() {
  rk512::test::ServerProcess server;
  if (!server.ready()) {
    std::fprintf(stderr, "the server did not start:\n%s", server.log().c_str());
    return 1;
  }
  rk512::test::sleep_ms(200);  // past the start-up work
  const auto start = std::chrono::steady_clock::now();
  const long before = rk512::bench::cpu_ticks(server.pid());
  const long long before_ns = rk512::bench::cpu_nanoseconds(server.pid());
  rk512::test::sleep_ms(kMeasureSeconds * 1000);
  const long after = rk512::bench::cpu_ticks(server.pid());
  const long long after_ns = rk512::bench::cpu_nanoseconds(server.pid());
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (before < 0 || after < 0) {
    std::fprintf(stderr, "cannot read /proc/%d/stat\n", static_cast<int>(server.pid()));
    return 1;
  }
  const double cpu_seconds =
      static_cast<double>(after - before) / static_cast<double>(sysconf(_SC_CLK_TCK));
  if (before_ns >= 0 && after_ns >= 0) {
    const double on_cpu = static_cast<double>(after_ns - before_ns) / 1e9;
    std::printf(
        "idle server: %.4f s on CPU in %.1f s = %.3f %% of one core (goal: well under 1 %%)\n",
        on_cpu, seconds, 100.0 * on_cpu / seconds);
  }
  std::printf("idle server, clock ticks: %.2f s CPU in %.1f s = %.2f %% of one core\n", cpu_seconds,
              seconds, 100.0 * cpu_seconds / seconds);
  return 0;
}
