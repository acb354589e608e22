// What an idle rk512_server costs, and how soon it takes up a request.
//
//   CPU: the server's time on CPU (all threads, /proc/<pid>/task/*/schedstat)
//     as a share of one core, and its wake-ups a second (voluntary context
//     switches), with no client and with 1, 8 and 64 blocks held by idle
//     clients of our library (1 process with 1 block; 8 with 1 each; 8 with
//     8 each); goal at most 0.1 % of one core in each;
//   pickup: from the store of a request's code to its result in the block,
//     which bounds the time to the job's start from above (the simulated job
//     takes no time; the result then waits for one more wake-up of the
//     server's main loop), p50 and p99 over --requests requests at random
//     moments: by a client of our library, which rings, goal p99 at most
//     1 ms; by a client that never rings (the segment written by hand), goal
//     p99 at most 5 ms.
//
//   bench_server_idle [--seconds S] [--requests N]   (defaults 60 and 10000)
#include <poll.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client_internal.h"
#include "proc_cpu.h"
#include "rk512_client.h"
#include "test_support.h"

namespace {

namespace shm = rk512::shm;
using Clock = std::chrono::steady_clock;

constexpr int kTimeoutS = 10;
// Many holders take turns on the link, 200 ms an opening: 64 blocks take
// 13 s or more, and the link does not take them in order.
constexpr int kHolderOpenS = 120;
constexpr int kHoldersReadyMs = 300000;
constexpr int kSettleMs = 2000;  // past the start-up work and the first, shorter own looks
constexpr double kCpuGoalPercent = 0.1;
constexpr double kRingingGoalMs = 1.0;
constexpr double kSilentGoalMs = 5.0;

struct Settings {
  int seconds = 60;
  int requests = 10000;
};

bool parse(int argc, char** argv, Settings* s) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if ((a == "--seconds" || a == "--requests") && i + 1 < argc) {
      const int n = std::atoi(argv[++i]);
      if (n <= 0) return false;
      (a == "--seconds" ? s->seconds : s->requests) = n;
    } else {
      return false;
    }
  }
  return true;
}

// Voluntary context switches of all the process's threads: its wake-ups.
long wake_ups(pid_t pid) {
  std::error_code error;
  std::filesystem::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task", error);
  if (error) return -1;
  long total = 0;
  const std::string key = "voluntary_ctxt_switches:";
  for (const auto& task : tasks) {
    std::ifstream in(task.path() / "status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind(key, 0) == 0) total += std::atol(line.c_str() + key.size());
  }
  return total;
}

// ---- CPU beside idle blocks ----------------------------------------------------

// A client process of the library holding `blocks` idle blocks until it is
// killed; one byte into ready once it holds them.
int idle_holder(const std::string& rc, int blocks, int ready) {
  if (rk512m_open_shm(0, rc.c_str(), kTimeoutS) != 0) return 3;
  for (int i = 0; i < blocks; ++i)
    if (rk512m_open_auftr(0, 64, kHolderOpenS) < 0) return 4;
  const char byte = 1;
  if (write(ready, &byte, 1) != 1) return 5;
  for (;;) pause();
}

bool measure_cpu(const char* what, int processes, int each, int seconds) {
  rk512::test::ServerProcess server;
  if (!server.ready()) {
    std::fprintf(stderr, "the server did not start:\n%s", server.log().c_str());
    return false;
  }
  rk512::test::Children children;
  int fds[2];
  if (pipe(fds) != 0) return false;
  for (int p = 0; p < processes; ++p)
    children.start([&] {
      close(fds[0]);
      return idle_holder(server.rc_file(), each, fds[1]);
    });
  close(fds[1]);
  // Bounded: a holder that failed leaves the others' write ends open.
  int ready = 0;
  char byte = 0;
  pollfd in{fds[0], POLLIN, 0};
  while (ready < processes && poll(&in, 1, kHoldersReadyMs) == 1 && read(fds[0], &byte, 1) == 1)
    ++ready;
  close(fds[0]);
  if (ready < processes) {
    std::fprintf(stderr, "%s: the clients did not get their blocks\n", what);
    return false;
  }
  rk512::test::sleep_ms(kSettleMs);
  const auto start = Clock::now();
  const long long before_ns = rk512::bench::cpu_nanoseconds(server.pid());
  const long before_wakes = wake_ups(server.pid());
  rk512::test::sleep_ms(seconds * 1000);
  const long long after_ns = rk512::bench::cpu_nanoseconds(server.pid());
  const long after_wakes = wake_ups(server.pid());
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  if (before_ns < 0 || after_ns < 0 || before_wakes < 0 || after_wakes < 0) {
    std::fprintf(stderr, "cannot read /proc/%d\n", static_cast<int>(server.pid()));
    return false;
  }
  const double on_cpu = static_cast<double>(after_ns - before_ns) / 1e9;
  std::printf("%-34s %8.4f s on CPU in %5.1f s = %6.3f %% of one core, %7.1f wake-ups/s\n", what,
              on_cpu, wall, 100.0 * on_cpu / wall,
              static_cast<double>(after_wakes - before_wakes) / wall);
  return true;
}

// ---- pickup ------------------------------------------------------------------

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  return values[at];
}

// A block of a client that never rings: the link exchange by hand.
int open_by_hand(shm::SegmentView seg, std::int32_t bufsize) {
  const pid_t pid = getpid();
  const int bound = 5000;
  using rk512::test::wait_until;
  seg.link_req_pid().store(pid);
  if (!wait_until([&] { return seg.link_pid().load() == pid; }, bound)) return -1;
  seg.link_bufsize().store(bufsize);
  seg.link_timeout().store(60);
  seg.link_req().store(1);
  if (!wait_until([&] { return seg.server_stat().load() != 0; }, bound)) return -1;
  const bool granted = seg.server_stat().load() == shm::kGranted;
  const int index = seg.link_auftr_nr().load();
  seg.link_req().store(0);
  if (!wait_until([&] { return seg.server_stat().load() == 0; }, bound)) return -1;
  seg.link_req_pid().store(0);
  if (!wait_until([&] { return seg.link_pid().load() == 0; }, bound)) return -1;
  return granted ? index : -1;
}

// Fetch requests on block, each after a random pause, so that it finds the
// server asleep at any moment of its wait; rings after each when asked to,
// as the library does. The times from the code's store to the result, ms.
bool time_pickups(shm::SegmentView seg, int index, bool ring, int requests,
                  std::vector<double>* ms) {
  const shm::BlockView block = seg.block(index);
  std::mt19937 rng(4711);
  std::uniform_int_distribution<int> pause_us(500, 3000);
  for (int i = 0; i < requests; ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us(rng)));
    rk512::test::post_request(block, shm::kFetch);
    const auto posted = Clock::now();
    if (ring) rk512::client::ring_server(seg);
    const auto bound = posted + std::chrono::seconds(kTimeoutS);
    while (block.auftr_stat().load() == 0 && Clock::now() < bound) {
    }
    const auto done = Clock::now();
    if (block.auftr_stat().load() != shm::kFetchDone) {
      std::fprintf(stderr, "request %d: auftr_stat %d\n", i, block.auftr_stat().load());
      return false;
    }
    while (block.auftr_art().load() != shm::kIdle && Clock::now() < bound) {
    }
    ms->push_back(std::chrono::duration<double, std::milli>(done - posted).count());
  }
  return true;
}

void report_pickup(const char* what, const std::vector<double>& ms, double goal_ms) {
  std::printf("%-34s p50 %7.3f ms  p99 %7.3f ms  max %7.3f ms  (goal: p99 at most %.0f ms)\n", what,
              percentile(ms, 0.5), percentile(ms, 0.99), percentile(ms, 1.0), goal_ms);
}

bool measure_pickups(int requests) {
  rk512::test::ServerProcess server;
  if (!server.ready() || rk512m_open_shm(0, server.rc_file().c_str(), kTimeoutS) != 0) {
    std::fprintf(stderr, "the server did not start:\n%s", server.log().c_str());
    return false;
  }
  const rk512_cstruct* record = getserver(0);
  const shm::SegmentView seg(record->shm_ptr);
  const int entry = rk512m_open_auftr(0, 64, kTimeoutS);
  if (entry < 0) return false;
  const int ringing_block = record->auftr[entry].shm_auftr_nr;
  rk512::test::sleep_ms(kSettleMs);
  std::vector<double> ringing;
  if (!time_pickups(seg, ringing_block, true, requests, &ringing)) return false;
  report_pickup("pickup, client of our library", ringing, kRingingGoalMs);

  const int silent_block = open_by_hand(seg, 64);
  if (silent_block < 0) {
    std::fprintf(stderr, "no block for the client that never rings\n");
    return false;
  }
  std::vector<double> silent;
  if (!time_pickups(seg, silent_block, false, requests, &silent)) return false;
  report_pickup("pickup, client that never rings", silent, kSilentGoalMs);
  return rk512m_close_shm(0, kTimeoutS) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  if (!parse(argc, argv, &settings)) {
    std::fprintf(stderr, "usage: bench_server_idle [--seconds S] [--requests N]\n");
    return 2;
  }
  std::printf("idle server, %d s each (goal: at most %.1f %% of one core)\n", settings.seconds,
              kCpuGoalPercent);
  const struct {
    const char* what;
    int processes;
    int each;
  } cases[] = {
      {"no client", 0, 0},
      {"1 block (1 client)", 1, 1},
      {"8 blocks (8 clients)", 8, 1},
      {"64 blocks (8 clients, 8 each)", 8, 8},
  };
  for (const auto& c : cases)
    if (!measure_cpu(c.what, c.processes, c.each, settings.seconds)) return 1;
  std::printf("pickup over %d requests each\n", settings.requests);
  return measure_pickups(settings.requests) ? 0 : 1;
}
