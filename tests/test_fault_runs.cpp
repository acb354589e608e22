// Fault runs against the real server and the real client library: clients
// killed at random moments (also inside the link exchange and inside the
// release), the server killed under load and started again, the server
// stopped under load. Each client process is a forked child that reports
// through its exit status; the test only watches the segment and kills.
//
// RK512_FAULT_ROUNDS sets the number of client kills (the long form: 200).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "pty_check.h"
#include "rk512_client.h"
#include "rk512_shm_layout.h"
#include "test_support.h"
#include "transfer_helpers.h"

namespace {

using rk512::shm::SegmentView;
using rk512::test::Children;
using rk512::test::ServerProcess;
using rk512::test::sleep_ms;
using rk512::test::wait_until;
using Clock = std::chrono::steady_clock;
namespace shm = rk512::shm;

int rounds_from_env(int short_form) {
  const char* text = std::getenv("RK512_FAULT_ROUNDS");
  const int n = text != nullptr ? std::atoi(text) : 0;
  return n > 0 ? n : short_form;
}

ServerProcess::Options simulate(std::vector<std::string> extra = {}) {
  ServerProcess::Options o;
  o.args = {"--simulate"};
  o.args.insert(o.args.end(), extra.begin(), extra.end());
  return o;
}

// A pipe whose write end the parent closes to tell the children to stop,
// and through which children can report single bytes.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == 0) {
      r = fds[0];
      w = fds[1];
    }
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (r >= 0) close(r);
    r = -1;
  }
  void close_write() {
    if (w >= 0) close(w);
    w = -1;
  }
  // True once the write end is closed everywhere (EOF or hang-up).
  bool ended() const {
    pollfd p{r, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLIN)) != 0;
  }
  void put(char c) const {
    if (write(w, &c, 1) != 1) std::perror("pipe write");
  }
  // Waits until n bytes came, at most timeout_ms.
  bool take(int n, int timeout_ms) const {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (n > 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{r, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[64];
      const ssize_t got = read(r, buf, static_cast<std::size_t>(std::min(n, 64)));
      if (got <= 0) return false;
      n -= static_cast<int>(got);
    }
    return true;
  }
};

// The words a client writes: its data block, the cycle and the place.
std::uint16_t word(int dbnr, int cycle, int i) {
  return static_cast<std::uint16_t>(dbnr * 977 + cycle * 31 + i);
}

// One write and a read-back of its words on the client's own data block;
// the results, and whether the words came back as written.
struct Cycle {
  int write = 0, fetch = 0;
  bool same = false;
};
Cycle write_and_fetch(int job, int dbnr, int cycle, int words, int timeout_s, bool started) {
  std::vector<std::uint16_t> out(static_cast<std::size_t>(words)), in(out.size(), 0);
  for (int i = 0; i < words; ++i) out[static_cast<std::size_t>(i)] = word(dbnr, cycle, i);
  unsigned char s1 = 0, s2 = 0;
  const auto e = static_cast<unsigned char>(job);
  const auto db = static_cast<unsigned short>(dbnr);
  Cycle c;
  if (started) {
    c.write = rkm_write_strt(0, e, out.data(), 'D', db, 0, words, 255, 15, 0, timeout_s, &s1, &s2);
    if (c.write == 0) {
      unsigned char f = 0;
      const Clock::time_point bound = Clock::now() + std::chrono::seconds(timeout_s);
      do c.write = rkm_control(0, e, &f, &s1, &s2, 10);
      while (c.write == 0 && Clock::now() < bound);
      if (c.write == 0) c.write = RK512_TIMEOUT;
    }
  } else {
    c.write = rkm_write(0, e, out.data(), 'D', db, 0, words, 255, 15, 0, timeout_s, &s1, &s2);
  }
  if (c.write != RK512_WRITE_DONE) return c;
  c.fetch = rkm_fetch(0, e, in.data(), 'D', db, 0, words, 255, 15, 0, timeout_s, &s1, &s2);
  c.same = c.fetch == 0 && in == out;
  return c;
}

// ---- a client killed at random moments ------------------------------------------

// Jobs of every kind, opened and given back over and over, until killed.
int victim(const std::string& rc, unsigned seed) {
  std::mt19937 rng(seed);
  if (rk512m_open_shm(0, rc.c_str(), 10) != 0) return 3;
  for (int cycle = 0;; ++cycle) {
    const int a = rk512m_open_auftr(0, 2 * std::uniform_int_distribution<int>(1, 2048)(rng), 10);
    const int b = rk512m_open_auftr(0, 200, 10);
    std::vector<std::uint16_t> poll_words(100, 0);
    unsigned char s1 = 0, s2 = 0, f = 0;
    if (b >= 0)
      rkm_poll(0, static_cast<unsigned char>(b), poll_words.data(), 'D', 230, 0, 100, 255, 15, 0, 5,
               &s1, &s2, 10);
    if (a >= 0) {
      write_and_fetch(a, 231, cycle, 1 + cycle % 64, 5, cycle % 2 == 0);
      std::vector<std::uint16_t> in(64);
      rkm_fetch_prio_strt(0, static_cast<unsigned char>(a), in.data(), 'D', 231, 0, 64, 255, 15, 0,
                          5, &s1, &s2);
      if (b >= 0) rkm_control(0, static_cast<unsigned char>(b), &f, &s1, &s2, 10);
      rkm_control(0, static_cast<unsigned char>(a), &f, &s1, &s2, 10);
      rk512m_close_auftr(0, a, 5);
    }
    if (b >= 0) rk512m_close_auftr(0, b, 5);
  }
}

// A client that goes on working beside the victims; every call must succeed.
int bystander(const std::string& rc, int dbnr, const Pipe& stop) {
  if (rk512m_open_shm(0, rc.c_str(), 10) != 0) return 3;
  const int job = rk512m_open_auftr(0, 400, 30);
  if (job < 0) {
    std::fprintf(stderr, "bystander %d: open gave %d\n", dbnr, job);
    return 4;
  }
  int failures = 0;
  for (int cycle = 0; !stop.ended(); ++cycle) {
    const Cycle c = write_and_fetch(job, dbnr, cycle, 1 + cycle % 200, 10, cycle % 3 == 0);
    if (!c.same) {
      std::fprintf(stderr, "bystander %d cycle %d: write %d fetch %d same %d\n", dbnr, cycle,
                   c.write, c.fetch, c.same);
      ++failures;
    }
  }
  const int closed = rk512m_close_shm(0, 10);
  return failures == 0 && closed == 0 ? 0 : 1;
}

// A client played by hand through the link fields, polling every
// millisecond: fast enough to take all 64 blocks within a test.
struct HandLink {
  SegmentView seg;
  pid_t pid = getpid();
  static constexpr int kStepMs = 2000;

  // The block index, minus the refusal answer, or -1000 for no answer.
  int open(std::int32_t bufsize) const {
    if (!wait_until([&] { return seg.link_pid().load() == 0 && seg.link_req_pid().load() == 0; },
                    kStepMs))
      return -1000;
    seg.link_req_pid().store(pid);
    if (!wait_until([&] { return seg.link_pid().load() == pid; }, kStepMs)) return -1000;
    seg.link_bufsize().store(bufsize);
    seg.link_timeout().store(60);
    seg.link_req().store(1);
    if (!wait_until([&] { return seg.server_stat().load() != 0; }, kStepMs)) return -1000;
    const int answer = seg.server_stat().load();
    const int index = seg.link_auftr_nr().load();
    seg.link_req().store(0);
    if (!wait_until([&] { return seg.server_stat().load() == 0; }, kStepMs)) return -1000;
    seg.link_req_pid().store(0);
    if (!wait_until([&] { return seg.link_pid().load() == 0; }, kStepMs)) return -1000;
    return answer == shm::kGranted ? index : -answer;
  }
  bool remove(int index) const {
    const shm::BlockView b = seg.block(index);
    b.auftr_stat().store(0);
    b.auftr_art().store(shm::kRemove);
    return wait_until([&] { return b.auftr_art().load() == shm::kNotAllocated; }, kStepMs);
  }
};

// Where the victim stands when it is killed.
enum class Moment { kAny, kLinkExchange, kRelease };

bool in_link_exchange(const SegmentView& seg, pid_t pid) {
  return seg.link_req_pid().load() == pid || seg.link_pid().load() == pid;
}
// A block of the victim shows the removal request, or was the victim's at
// the last look and is free now: the server, rung, serves a removal within
// microseconds, while the victim naps 10 ms before it looks for the answer.
// Looked at every millisecond, from the victim's start.
class ReleaseWatch {
 public:
  ReleaseWatch(const SegmentView& seg, pid_t pid) : seg_(seg), pid_(pid) {}
  bool in_release() {
    bool seen = false;
    for (int i = 0; i < shm::kBlockCount; ++i) {
      const shm::BlockView b = seg_.block(i);
      const bool owned = b.owner_pid().load() == pid_;
      if (owned && b.auftr_art().load() == shm::kRemove) seen = true;
      if (!owned && owned_[static_cast<std::size_t>(i)]) seen = true;
      owned_[static_cast<std::size_t>(i)] = owned;
    }
    return seen;
  }

 private:
  SegmentView seg_;
  pid_t pid_;
  std::array<bool, shm::kBlockCount> owned_{};
};

TEST(FaultRuns, ClientsKilledAtRandomMomentsGiveEverythingBack) {
  ServerProcess server(simulate({"--sim-delay-ms", "1"}));
  ASSERT_TRUE(server.ready()) << server.log();
  unsigned char* base = server.attach();
  ASSERT_NE(base, nullptr);
  const SegmentView seg(base);

  Pipe stop;
  Children children;
  std::vector<pid_t> bystanders;
  for (int i = 0; i < 2; ++i)
    bystanders.push_back(children.start([&, i] {
      stop.close_write();
      return bystander(server.rc_file(), 200 + i, stop);
    }));

  const int rounds = rounds_from_env(9);
  std::mt19937 rng(4711);
  int caught[3] = {0, 0, 0};
  for (int round = 0; round < rounds; ++round) {
    const auto moment = static_cast<Moment>(round % 3);
    const pid_t pid = children.start(
        [&] { return victim(server.rc_file(), 1000u + static_cast<unsigned>(round)); });
    ASSERT_GT(pid, 0);
    bool at_moment = true;
    switch (moment) {
      case Moment::kAny:
        sleep_ms(std::uniform_int_distribution<int>(0, 600)(rng));
        break;
      case Moment::kLinkExchange:
        at_moment = wait_until([&] { return in_link_exchange(seg, pid); }, 5000);
        break;
      case Moment::kRelease: {
        ReleaseWatch watch(seg, pid);
        at_moment = wait_until([&] { return watch.in_release(); }, 5000);
        break;
      }
    }
    kill(pid, SIGKILL);
    EXPECT_EQ(children.wait(pid, 5000), 128 + SIGKILL) << "round " << round;
    EXPECT_TRUE(at_moment) << "round " << round << ": the victim never reached the moment";
    if (at_moment) ++caught[round % 3];
  }
  stop.close_write();
  for (pid_t pid : bystanders)
    EXPECT_EQ(children.wait(pid, 30000), 0) << "a bystander failed or hung";

  // Nothing leaked: once the dead are reclaimed, the whole data area goes to
  // one client, and then all 64 blocks.
  ASSERT_EQ(rk512m_open_shm(0, server.rc_file().c_str(), 10), 0);
  const int whole = rk512::test::open_whole_data_area(5000);
  EXPECT_GE(whole, 0) << "the whole data area was not granted: " << whole << "\n" << server.log();
  if (whole >= 0) {
    EXPECT_EQ(rk512m_close_auftr(0, whole, 5), 0);
  }
  const HandLink hand{seg};
  std::vector<int> blocks;
  for (int i = 0; i < shm::kBlockCount; ++i) blocks.push_back(hand.open(shm::kDataSize / 64));
  for (int i = 0; i < shm::kBlockCount; ++i)
    EXPECT_GE(blocks[static_cast<std::size_t>(i)], 0) << "open " << i << "\n" << server.log();
  EXPECT_EQ(hand.open(2), -shm::kRefusedNoBlock) << "a 65th block";
  for (int b : blocks) {
    if (b >= 0) {
      EXPECT_TRUE(hand.remove(b));
    }
  }
  EXPECT_EQ(rk512m_close_shm(0, 5), 0);
  shmdt(base);
  std::printf(
      "%d kills: %d at a random moment, %d inside the link exchange, %d inside the release\n",
      rounds, caught[0], caught[1], caught[2]);
}

// ---- the server killed under load and started again --------------------------------

// Transfers with a timeout until the server goes away: each call either
// succeeds or gives -99, -100 or -13 within its timeout. After a failure
// the client reports 'F', reconnects (rk512m_close_shm, rk512m_open_shm, a
// new job) until it works again, reports 'R', and goes on until told to stop.
int loaded_client(const std::string& rc, int dbnr, const Pipe& report, const Pipe& stop) {
  constexpr int kTimeoutS = 2;
  constexpr long kBoundMs = kTimeoutS * 1000 + 1500;
  bool ok = true;
  auto connect = [&]() -> int {
    rk512m_close_shm(0, 1);
    if (rk512m_open_shm(0, rc.c_str(), 5) != 0) return -1;
    return rk512m_open_auftr(0, 512, kTimeoutS);
  };
  int job = connect();
  if (job < 0) return 3;
  report.put('S');
  for (int cycle = 0; !stop.ended(); ++cycle) {
    const Clock::time_point t0 = Clock::now();
    const Cycle c = write_and_fetch(job, dbnr, cycle, 1 + cycle % 100, kTimeoutS, cycle % 2 == 1);
    const long took = rk512::test::ms_since(t0);
    // Each call has its own bound, and a cycle holds two.
    if (took > 2 * kBoundMs) {
      std::fprintf(stderr, "client %d: a cycle took %ld ms\n", dbnr, took);
      ok = false;
    }
    if (c.same) continue;
    const int code = c.write != RK512_WRITE_DONE ? c.write : c.fetch;
    if (code != RK512_TIMEOUT && code != RK512_SHUTDOWN && code != RK512_BLOCK_LOST) {
      std::fprintf(stderr, "client %d: write %d fetch %d (same %d)\n", dbnr, c.write, c.fetch,
                   c.same);
      ok = false;
    }
    report.put('F');
    // Back to work once the server is there again.
    const Clock::time_point give_up = Clock::now() + std::chrono::seconds(30);
    job = -1;
    while (job < 0 && Clock::now() < give_up && !stop.ended()) job = connect();
    if (job < 0) {
      std::fprintf(stderr, "client %d: never reconnected\n", dbnr);
      return 1;
    }
    const Cycle again = write_and_fetch(job, dbnr, cycle, 10, kTimeoutS, false);
    if (!again.same) {
      std::fprintf(stderr, "client %d: after reconnecting write %d fetch %d\n", dbnr, again.write,
                   again.fetch);
      ok = false;
    }
    report.put('R');
  }
  rk512m_close_shm(0, 5);
  return ok ? 0 : 1;
}

TEST(FaultRuns, ServerKilledUnderLoadAndStartedAgain) {
  // A slow controller, so that kills find jobs queued and in flight.
  ServerProcess server(simulate({"--sim-delay-ms", "20"}));
  ASSERT_TRUE(server.ready()) << server.log();
  constexpr int kClients = 4;
  Pipe report, stop;
  Children children;
  std::vector<pid_t> clients;
  for (int i = 0; i < kClients; ++i)
    clients.push_back(children.start([&, i] {
      report.close_read();
      stop.close_write();
      return loaded_client(server.rc_file(), 40 + i, report, stop);
    }));
  report.close_write();
  ASSERT_TRUE(report.take(kClients, 30000)) << "the clients did not start\n" << server.log();
  sleep_ms(300);  // under load

  // First the server stays away until every client has seen its calls
  // fail; then it goes and comes back at once, wiping the blocks under the
  // waiting calls.
  for (int round = 0; round < 2; ++round) {
    server.kill_hard();
    if (round == 0) {
      ASSERT_TRUE(report.take(kClients, 20000)) << "not every client saw the server go";
    }
    ASSERT_TRUE(server.restart()) << "round " << round << "\n" << server.log();
    EXPECT_TRUE(report.take(round == 0 ? kClients : 2 * kClients, 40000))
        << "round " << round << ": not every client came back\n"
        << server.log();
    sleep_ms(300);  // under load again
  }
  stop.close_write();
  for (pid_t pid : clients) EXPECT_EQ(children.wait(pid, 30000), 0);
}

// ---- the server stopped under load ---------------------------------------------

TEST(FaultRuns, StopUnderLoadGivesEveryWaitingClientShutdown) {
  // Each job takes 200 ms: at the stop, one job runs and the others wait.
  ServerProcess server(simulate({"--sim-delay-ms", "200"}));
  ASSERT_TRUE(server.ready()) << server.log();
  const int id = shmget(ftok(server.key_path().c_str(), 'A'), 0, 0);
  ASSERT_GE(id, 0);
  constexpr int kClients = 6;
  Pipe report;
  Children children;
  std::vector<pid_t> clients;
  for (int i = 0; i < kClients; ++i)
    clients.push_back(children.start([&, i]() -> int {
      report.close_read();
      if (rk512m_open_shm(0, server.rc_file().c_str(), 10) != 0) return 3;
      const int job = rk512m_open_auftr(0, 512, 30);
      if (job < 0) return 4;
      report.put('S');
      std::vector<std::uint16_t> words(50);
      unsigned char s1 = 0, s2 = 0, f = 0;
      for (int cycle = 0;; ++cycle) {
        const Clock::time_point t0 = Clock::now();
        int r = 0;
        if (i % 2 == 0) {
          r = rkm_fetch(0, static_cast<unsigned char>(job), words.data(), 'D', 250, 0, 50, 255, 15,
                        0, 30, &s1, &s2);
        } else {
          r = rkm_fetch_strt(0, static_cast<unsigned char>(job), words.data(), 'D', 250, 0, 50, 255,
                             15, 0, 30, &s1, &s2);
          while (r == 0) r = rkm_control(0, static_cast<unsigned char>(job), &f, &s1, &s2, 10);
        }
        if (r == 1 || r == 0) continue;
        const long took = rk512::test::ms_since(t0);
        rk512m_close_shm(0, 1);
        if (r != RK512_SHUTDOWN) {
          std::fprintf(stderr, "client %d: %d after %ld ms\n", i, r, took);
          return 1;
        }
        return 0;
      }
    }));
  report.close_write();
  ASSERT_TRUE(report.take(kClients, 30000)) << server.log();
  sleep_ms(500);  // every client inside a transfer
  const Clock::time_point t0 = Clock::now();
  ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
  for (pid_t pid : clients) EXPECT_EQ(children.wait(pid, 5000), 0);
  // The server's own exit, seen without reaping it: the helper's stop would
  // remove the segment itself.
  siginfo_t info{};
  EXPECT_TRUE(wait_until(
      [&] {
        info.si_pid = 0;
        return waitid(P_PID, static_cast<id_t>(server.pid()), &info, WEXITED | WNOHANG | WNOWAIT) ==
                   0 &&
               info.si_pid == server.pid();
      },
      5000));
  EXPECT_LT(rk512::test::ms_since(t0), 4000);
  EXPECT_EQ(info.si_code, CLD_EXITED);
  EXPECT_EQ(info.si_status, 0);
  shmid_ds ds{};
  EXPECT_NE(shmctl(id, IPC_STAT, &ds), 0) << "the segment is still there";
  EXPECT_EQ(server.stop(5000), 0);
}

}  // namespace

#ifdef RK512_PLCSIM_PATH
// ---- the controller simulator killed and restarted under load -------------------

namespace {

// rk512_plcsim on a pseudo-terminal of its own whose slave LINK names; its
// output to a file. Stopped by its pid.
class Plcsim {
 public:
  Plcsim(const std::string& link, const std::string& log) : link_(link), log_(log) { start(); }
  ~Plcsim() { kill_hard(); }
  Plcsim(const Plcsim&) = delete;
  Plcsim& operator=(const Plcsim&) = delete;

  // True once it said it is ready.
  bool start() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    std::fflush(stdout);
    std::fflush(stderr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      dup2(fds[1], 2);
      execl(RK512_PLCSIM_PATH, RK512_PLCSIM_PATH, "--pty", link_.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string out;
    char buf[512];
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
    while (out.find("ready pty") == std::string::npos && Clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    // Kept open, unread, until it is killed: it says little after that.
    out_fd_ = fds[0];
    rk512::test::write_file(log_, out);
    return out.find("ready pty") != std::string::npos;
  }
  void kill_hard() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    if (out_fd_ >= 0) close(out_fd_);
    out_fd_ = -1;
  }

 private:
  std::string link_, log_;
  pid_t pid_ = -1;
  int out_fd_ = -1;
};

// Transfers over the line until told to stop: each either succeeds or
// fails with a line status (-1 or -2, stat3964 not 0) within its timeout.
// Reports 'S' after the first success, 'F' at the first failure after a
// success, 'R' at the first success after a failure.
int line_client(const std::string& rc, int dbnr, const Pipe& report, const Pipe& stop) {
  constexpr int kTimeoutS = 5;
  if (rk512m_open_shm(0, rc.c_str(), 10) != 0) return 3;
  const int job = rk512m_open_auftr(0, 512, 10);
  if (job < 0) return 4;
  bool ok = true, failing = false, started = false;
  std::vector<std::uint16_t> out(20), in(20);
  for (int cycle = 0; !stop.ended(); ++cycle) {
    for (int i = 0; i < 20; ++i) out[static_cast<std::size_t>(i)] = word(dbnr, cycle, i);
    unsigned char s1 = 0, s2 = 0;
    const Clock::time_point t0 = Clock::now();
    const auto e = static_cast<unsigned char>(job);
    const auto db = static_cast<unsigned short>(dbnr);
    int r = rkm_write(0, e, out.data(), 'D', db, 0, 20, 255, 15, 0, kTimeoutS, &s1, &s2);
    if (r == RK512_WRITE_DONE)
      r = rkm_fetch(0, e, in.data(), 'D', db, 0, 20, 255, 15, 0, kTimeoutS, &s1, &s2);
    const long took = rk512::test::ms_since(t0);
    if (took > 2 * kTimeoutS * 1000 + 1000) {
      std::fprintf(stderr, "line client %d: a cycle took %ld ms\n", dbnr, took);
      ok = false;
    }
    if (r == 0) {
      if (in != out) {
        std::fprintf(stderr, "line client %d: words differ\n", dbnr);
        ok = false;
      }
      if (!started) report.put('S');
      if (failing) report.put('R');
      started = true;
      failing = false;
      continue;
    }
    if ((r != RK512_FETCH_FAILED && r != RK512_WRITE_FAILED) || s1 == 0 || s2 != 0) {
      std::fprintf(stderr, "line client %d: %d (3964R %u, RK512 0x%02X)\n", dbnr, r, s1, s2);
      ok = false;
    }
    if (started && !failing) report.put('F');
    failing = true;
    sleep_ms(20);  // while the line is down every job fails at once
  }
  rk512m_close_shm(0, 5);
  return ok ? 0 : 1;
}

}  // namespace

TEST(FaultRuns, SimulatorKilledAndRestartedUnderLoad) {
  RK512_SKIP_WITHOUT_PTYS();
  rk512::test::TempDir dir;
  const std::string link = dir.file("line");
  Plcsim plcsim(link, dir.file("plcsim.log"));
  ASSERT_TRUE(std::filesystem::exists(link)) << rk512::test::read_file(dir.file("plcsim.log"));
  ServerProcess::Options options;
  options.args = {};
  options.rc_extra = "PORT " + link + "\nCLIENTDEBUG 0\n";
  ServerProcess server(options);
  ASSERT_TRUE(server.ready()) << server.log();

  constexpr int kClients = 3;
  Pipe report, stop;
  Children children;
  std::vector<pid_t> clients;
  for (int i = 0; i < kClients; ++i)
    clients.push_back(children.start([&, i] {
      report.close_read();
      stop.close_write();
      return line_client(server.rc_file(), 100 + i, report, stop);
    }));
  report.close_write();
  ASSERT_TRUE(report.take(kClients, 30000)) << "the clients did not start\n" << server.log();
  sleep_ms(300);  // under load

  for (int round = 0; round < 2; ++round) {
    plcsim.kill_hard();
    EXPECT_TRUE(report.take(kClients, 20000))
        << "round " << round << ": not every client saw the line go\n"
        << server.log();
    ASSERT_TRUE(plcsim.start()) << rk512::test::read_file(dir.file("plcsim.log"));
    EXPECT_TRUE(report.take(kClients, 60000))
        << "round " << round << ": the service did not resume\n"
        << server.log();
    sleep_ms(300);
  }
  stop.close_write();
  for (pid_t pid : clients) EXPECT_EQ(children.wait(pid, 30000), 0);
}
#endif
