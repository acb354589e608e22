// rk512_mqtt against a real mosquitto broker and the server with its
// simulated controller:
//  - the time from a word changing in the controller (a write through the
//    library has returned) to the subscriber's message with the new value,
//    for an on_change point at a 100 ms raster (p50, p99), and the bridge's
//    CPU meanwhile;
//  - the messages per second one bridge publishes with 100 points (10 blocks
//    of 10, a 10 ms raster, every data set), and its CPU meanwhile.
//
//   bench_mqtt [--samples N] [--seconds S]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "mqtt_support.h"
#include "proc_cpu.h"
#include "test_support.h"

namespace {

using namespace rk512::test;
using namespace rk512::test::mqtt;
using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5));
  return v[i];
}

// CPU of pid as a share of one core over the wall time since the mark.
struct CpuMark {
  pid_t pid;
  long long cpu = rk512::bench::cpu_nanoseconds(pid);
  Clock::time_point wall = Clock::now();
  double share() const {
    const double used = static_cast<double>(rk512::bench::cpu_nanoseconds(pid) - cpu);
    const double wall_ns =
        std::chrono::duration<double, std::nano>(Clock::now() - this->wall).count();
    return 100.0 * used / wall_ns;
  }
};

int latency(const std::string& mosquitto, int samples) {
  ServerProcess server;
  Broker broker(mosquitto);
  if (!server.ready() || !broker.ready()) {
    std::fprintf(stderr, "server or broker did not start\n");
    return 1;
  }
  Subscriber sub(broker.port(), "b/#");
  sub.connected();
  TempDir dir;
  write_file(dir.file("b.toml"),
             config_text(server.rc_file(), broker.port(), "b",
                         "[[point]]\nname = \"w\"\narea = \"DB100\"\ndw = 0\nraster_ms = 100\n"
                         "on_change = true\nheartbeat_s = 0\n"));
  Bridge bridge(dir.file("b.toml"));
  if (!sub.wait_for("b/w", 0, 10000)) {
    std::fprintf(stderr, "no first message:\n%s", bridge.log().c_str());
    return 1;
  }
  Controller plc(server.rc_file());
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> phase(0, 99);
  std::vector<double> ms;
  const CpuMark cpu{bridge.pid()};
  for (int i = 1; i <= samples; ++i) {
    sleep_ms(phase(random));  // a change at any point of the raster
    const std::size_t from = sub.mark();
    if (plc.write('D', 100, 0, {static_cast<std::uint16_t>(i)}) != 2) {
      std::fprintf(stderr, "write %d failed\n", i);
      return 1;
    }
    const auto written = Clock::now();
    const auto m = sub.wait_for("b/w", from, 5000, [i](const Message& message) {
      return message.json()["value"].number == i;
    });
    if (!m) {
      std::fprintf(stderr, "value %d never came\n", i);
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(m->at - written).count());
  }
  std::printf(
      "change to message, on_change point at 100 ms: p50 %6.1f ms  p99 %6.1f ms  "
      "max %6.1f ms  (%d changes)\n",
      percentile(ms, 0.5), percentile(ms, 0.99), *std::max_element(ms.begin(), ms.end()), samples);
  std::printf("bridge CPU meanwhile: %.2f %% of a core\n", cpu.share());
  return 0;
}

int throughput(const std::string& mosquitto, int seconds) {
  ServerProcess server;
  Broker broker(mosquitto);
  if (!server.ready() || !broker.ready()) {
    std::fprintf(stderr, "server or broker did not start\n");
    return 1;
  }
  Subscriber sub(broker.port(), "b/#");
  sub.connected();
  std::string points;
  for (int block = 0; block < 10; ++block)
    for (int dw = 0; dw < 10; ++dw)
      points += "[[point]]\nname = \"p" + std::to_string(block * 10 + dw) + "\"\narea = \"DB" +
                std::to_string(100 + block) + "\"\ndw = " + std::to_string(dw) +
                "\nraster_ms = 10\n";
  TempDir dir;
  write_file(dir.file("b.toml"), config_text(server.rc_file(), broker.port(), "b", points, "",
                                             "status_interval_s = 0\n"));
  Bridge bridge(dir.file("b.toml"));
  if (!sub.wait_for("b/p99", 0, 15000)) {
    std::fprintf(stderr, "no messages:\n%s", bridge.log().c_str());
    return 1;
  }
  sleep_ms(500);
  const std::size_t from = sub.mark();
  const CpuMark cpu{bridge.pid()};
  const CpuMark server_cpu{server.pid()};
  sleep_ms(1000 * seconds);
  const double messages = static_cast<double>(sub.mark() - from);
  const double bridge_share = cpu.share();
  const double server_share = server_cpu.share();
  std::printf("100 points, 10 poll jobs at 10 ms (at most 10000 messages/s): %.0f messages/s\n",
              messages / seconds);
  std::printf("bridge CPU meanwhile: %.1f %% of a core (%.1f us a message); server %.1f %%\n",
              bridge_share, bridge_share * 10000.0 * seconds / std::max(messages, 1.0),
              server_share);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int samples = 100;
  int seconds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--samples") == 0) samples = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(1, std::atoi(argv[i + 1]));
  }
  std::string why;
  const auto mosquitto = mosquitto_path(&why);
  if (!mosquitto) {
    std::fprintf(stderr, "bench_mqtt: %s\n", why.c_str());
    return 1;
  }
  if (latency(*mosquitto, samples) != 0) return 1;
  return throughput(*mosquitto, seconds);
}
