// Waking the server: the library rings the wake word after every store the
// server waits for (against scripted stand-ins, which never read it, as an
// older server does not), and the real server sleeps while nothing is asked,
// takes up rung requests at once and still serves a client that never rings.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "client_internal.h"
#include "client_seams.h"
#include "test_support.h"
#include "transfer_helpers.h"

namespace {

using rk512::shm::BlockView;
using rk512::shm::SegmentView;
using rk512::test::Children;
using rk512::test::PrivateSegment;
using rk512::test::ServerProcess;
using rk512::test::sleep_ms;
using rk512::test::StandIn;
using rk512::test::wait_until;
namespace shm = rk512::shm;

constexpr int kTimeoutS = 10;
constexpr int kStepBoundMs = 3000;  // generous bound on any one answer of a server
// Holders take turns on the link, 200 ms an opening, in no fixed order.
constexpr int kHolderOpenS = 60;
constexpr int kHoldersReadyMs = 120000;

// ---- the library's rings, in the order of its stores -----------------------------

// The library's stores that the server waits for, by name and value, with
// "ring" wherever the wake word moved between two stores or after the last.
class RingLog {
 public:
  RingLog(SegmentView segment, int block)
      : segment_(segment), block_(segment.block(block)), hook_(record) {
    current_ = this;
    last_wake_ = segment_.wake_word().load();
  }
  ~RingLog() { current_ = nullptr; }
  RingLog(const RingLog&) = delete;
  RingLog& operator=(const RingLog&) = delete;

  std::string text() {
    note_rings();
    return text_;
  }

 private:
  static void record(const unsigned char* field) {
    RingLog& log = *current_;
    log.note_rings();
    const std::string name = log.name_of(field);
    if (!name.empty()) log.text_ += name + " ";
  }
  void note_rings() {
    const std::uint32_t wake = segment_.wake_word().load();
    for (; last_wake_ != wake; ++last_wake_) text_ += "ring ";
  }
  template <typename T>
  static std::string with_value(const char* name, shm::Field<T> field) {
    return std::string(name) + "=" + std::to_string(static_cast<int>(field.load()));
  }
  // Empty for the stores that no server waits for.
  std::string name_of(const unsigned char* f) const {
    if (f == block_.client_lock().address()) return with_value("client_lock", block_.client_lock());
    if (f == block_.auftr_art().address()) return with_value("auftr_art", block_.auftr_art());
    if (f == segment_.link_req().address()) return with_value("link_req", segment_.link_req());
    if (f == segment_.link_req_pid().address()) return "link_req_pid";
    return "";
  }

  static inline RingLog* current_ = nullptr;
  SegmentView segment_;
  BlockView block_;
  std::uint32_t last_wake_ = 0;
  std::string text_;
  rk512::test::ScopedStoreHook hook_;
};

// A correct server's side of one link exchange granting `block`; it never
// looks at the wake word.
bool serve_link(const PrivateSegment& seg, int block) {
  const SegmentView s = seg.view();
  if (!wait_until([&] { return s.link_req_pid().load() != 0; }, kStepBoundMs)) return false;
  const std::int32_t client = s.link_req_pid().load();
  s.link_pid().store(client);
  if (!wait_until([&] { return s.link_req().load() == 1; }, kStepBoundMs)) return false;
  seg.grant_block(block, client, 0, s.link_bufsize().load());
  s.link_auftr_nr().store(static_cast<std::int8_t>(block));
  s.server_stat().store(shm::kGranted);
  if (!wait_until([&] { return s.link_req().load() == 0; }, kStepBoundMs)) return false;
  s.server_stat().store(shm::kNoAnswer);
  if (!wait_until([&] { return s.link_req_pid().load() == 0; }, kStepBoundMs)) return false;
  s.link_pid().store(0);
  return true;
}

// Each store that publishes something for the server is followed by a ring,
// and nothing else is: a fetch rings only once its own flag is down again,
// since a server woken before would find the block held and sleep on.
TEST(LibraryRings, AfterEveryStoreTheServerWaitsFor) {
  constexpr int kBlock = 6;
  using rk512::test::Kind;
  struct Row {
    const char* name;
    Kind kind;
    const char* stores;
  };
  const Row rows[] = {
      {"write", Kind::kWriteStrt, "client_lock=1 client_lock=0 auftr_art=2 ring "},
      {"write prio", Kind::kWritePrioStrt, "client_lock=1 client_lock=0 auftr_art=22 ring "},
      {"fetch", Kind::kFetchStrt, "client_lock=0 client_lock=1 auftr_art=1 client_lock=0 ring "},
      {"fetch prio", Kind::kFetchPrioStrt,
       "client_lock=0 client_lock=1 auftr_art=21 client_lock=0 ring "},
      {"poll", Kind::kPoll, "client_lock=1 client_lock=0 auftr_art=3 ring "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PrivateSegment seg;
    rk512::test::attach_with_block(seg, kBlock, 0, 512);
    std::vector<std::uint16_t> words(10, 7);
    unsigned char s1 = 0, s2 = 0;
    RingLog log(SegmentView(getserver(0)->shm_ptr), kBlock);
    EXPECT_EQ(rk512::test::call_request(row.kind, rk512::test::Address{}, words.data(), &s1, &s2),
              0);
    EXPECT_EQ(log.text(), row.stores);
  }
}

TEST(LibraryRings, AfterEachLinkStepAndTheRemoval) {
  constexpr int kBlock = 9;
  PrivateSegment seg;
  seg.init_like_server();
  ASSERT_EQ(rk512m_open_shm(0, seg.write_rc().c_str(), kTimeoutS), RK512_OK);
  const SegmentView mine(getserver(0)->shm_ptr);
  StandIn server([&] { EXPECT_TRUE(serve_link(seg, kBlock)); });
  {
    RingLog log(mine, kBlock);
    EXPECT_EQ(rk512m_open_auftr(0, 512, kTimeoutS), 0);
    EXPECT_TRUE(std::regex_match(
        log.text(),
        std::regex("(link_req_pid ring )+link_req=1 ring link_req=0 ring link_req_pid ring ")))
        << log.text();
  }
  EXPECT_EQ(server.wait(), 0) << "the stand-in missed a step";
  EXPECT_EQ(mine.ring_pid(kBlock).load(), getpid()) << "the grant's block not marked as rung";

  StandIn remover([&] {
    const BlockView b = seg.view().block(kBlock);
    EXPECT_TRUE(wait_until([&] { return b.auftr_art().load() == shm::kRemove; }, kStepBoundMs));
    b.owner_pid().store(0);
    b.auftr_art().store(shm::kNotAllocated);
  });
  RingLog log(mine, kBlock);
  EXPECT_EQ(rk512m_close_auftr(0, 0, kTimeoutS), 0);
  EXPECT_EQ(log.text(), "client_lock=1 client_lock=0 auftr_art=90 ring ");
  EXPECT_EQ(remover.wait(), 0);
}

// ---- the real server ---------------------------------------------------------------

// The server's sleeps and wake-ups, counted by the kernel.
long voluntary_switches(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string key = "voluntary_ctxt_switches:";
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  return -1;
}

// The server's segment attached by the test, detached at the end.
class Attached {
 public:
  explicit Attached(const ServerProcess& server) : base_(server.attach()) {}
  ~Attached() {
    if (base_ != nullptr) shmdt(base_);
  }
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;
  bool ok() const { return base_ != nullptr; }
  SegmentView view() const { return SegmentView(base_); }

 private:
  unsigned char* base_;
};

// A client written to the segment contract alone: it never rings and never
// marks its blocks.
struct HandClient {
  SegmentView seg;
  pid_t pid = getpid();

  // The granted block, or -1 when a step found no answer or it was refused.
  int open(std::int32_t bufsize) const {
    seg.link_req_pid().store(pid);
    if (!wait_until([&] { return seg.link_pid().load() == pid; }, kStepBoundMs)) return -1;
    seg.link_bufsize().store(bufsize);
    seg.link_timeout().store(60);
    seg.link_req().store(1);
    if (!wait_until([&] { return seg.server_stat().load() != 0; }, kStepBoundMs)) return -1;
    const bool granted = seg.server_stat().load() == shm::kGranted;
    const int index = seg.link_auftr_nr().load();
    seg.link_req().store(0);
    if (!wait_until([&] { return seg.server_stat().load() == 0; }, kStepBoundMs)) return -1;
    seg.link_req_pid().store(0);
    if (!wait_until([&] { return seg.link_pid().load() == 0; }, kStepBoundMs)) return -1;
    return granted ? index : -1;
  }
  // The result of the request, or 0 when none came.
  std::int8_t run(int index, std::uint8_t code) const {
    const BlockView b = seg.block(index);
    rk512::test::post_request(b, code);
    wait_until([&] { return b.auftr_stat().load() != 0; }, kStepBoundMs);
    return b.auftr_stat().load();
  }
  bool remove(int index) const {
    const BlockView b = seg.block(index);
    b.auftr_stat().store(0);
    b.auftr_art().store(shm::kRemove);
    return wait_until([&] { return b.auftr_art().load() == shm::kNotAllocated; }, kStepBoundMs);
  }
};

// A process of the library that holds `blocks` idle blocks until it is
// killed; it writes one byte into ready once it holds them all.
int idle_holder(const std::string& rc, int blocks, int ready) {
  if (rk512m_open_shm(0, rc.c_str(), kTimeoutS) != 0) return 3;
  for (int i = 0; i < blocks; ++i)
    if (rk512m_open_auftr(0, 64, kHolderOpenS) < 0) return 4;
  const char byte = 1;
  if (write(ready, &byte, 1) != 1) return 5;
  for (;;) pause();
}

// Starts processes, each holding `each` idle blocks of the library; true once
// all hold them.
bool start_idle_holders(Children& children, const ServerProcess& server, int processes, int each) {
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
  return ready == processes;
}

// A bound on wake-ups, not a timing goal: a server that looks at the segment
// on its own every few milliseconds wakes hundreds of times a second.
TEST(ServerWake, IdleBlocksOfTheLibraryLeaveTheServerAsleep) {
  struct Row {
    const char* name;
    int processes;
    int each;
  };
  const Row rows[] = {
      {"one block", 1, 1},
      {"eight processes with a block each", 8, 1},
      {"one process with eight blocks", 1, 8},
  };
  constexpr long kBound = 100;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ServerProcess server;
    ASSERT_TRUE(server.ready()) << server.log();
    Children children;
    ASSERT_TRUE(start_idle_holders(children, server, row.processes, row.each));
    sleep_ms(300);
    const long before = voluntary_switches(server.pid());
    sleep_ms(1000);
    const long after = voluntary_switches(server.pid());
    ASSERT_GE(before, 0);
    EXPECT_LT(after - before, kBound) << "wake-ups of the server in one second";
  }
}

// A started fetch naps 10 ms after its hand-over; a server woken by the ring
// has finished the job by then, one that sleeps over rings only now and then.
TEST(ServerWake, RungRequestsAreTakenUpAtOnce) {
  ServerProcess server;
  ASSERT_TRUE(server.ready()) << server.log();
  ASSERT_EQ(rk512m_open_shm(0, server.rc_file().c_str(), kTimeoutS), 0);
  const int job = rk512m_open_auftr(0, 512, kTimeoutS);
  ASSERT_GE(job, 0);
  const auto entry = static_cast<unsigned char>(job);
  // The first requests let the server's own looks grow to their longest.
  constexpr int kWarmUp = 8;
  constexpr int kRequests = 20;
  int done_at_once = 0;
  std::vector<std::uint16_t> words(10);
  for (int i = 0; i < kWarmUp + kRequests; ++i) {
    unsigned char s1 = 0, s2 = 0, f = 0;
    ASSERT_EQ(
        rkm_fetch_strt(0, entry, words.data(), 'D', 100, 0, 10, 255, 15, 0, kTimeoutS, &s1, &s2),
        0);
    int result = rkm_control(0, entry, &f, &s1, &s2, 0);
    if (i >= kWarmUp && result == 1) ++done_at_once;
    for (int look = 0; result == 0 && look < 300; ++look)
      result = rkm_control(0, entry, &f, &s1, &s2, 10);
    ASSERT_EQ(result, 1) << "request " << i;
  }
  EXPECT_GE(done_at_once, kRequests / 2) << "of " << kRequests << " requests";
  EXPECT_EQ(rk512m_close_shm(0, kTimeoutS), 0);
}

// While a client of the library holds a block, a client that never rings
// comes along after the server has gone quiet: its claim, its requests and
// its removal are all served, through the server's own looks.
TEST(ServerWake, AClientThatNeverRingsIsStillServed) {
  ServerProcess server;
  ASSERT_TRUE(server.ready()) << server.log();
  Children children;
  ASSERT_TRUE(start_idle_holders(children, server, 1, 1));
  sleep_ms(1500);  // the server's own looks at their longest

  Attached seg(server);
  ASSERT_TRUE(seg.ok());
  const HandClient hand{seg.view()};
  // A mark of this pid left on the block granted next: the grant must clear
  // it, or the server would take the hand client for one that rings.
  constexpr int kNextBlock = 1;  // the holder has block 0
  seg.view().ring_pid(kNextBlock).store(getpid());
  const int block = hand.open(512);
  ASSERT_EQ(block, kNextBlock) << server.log();
  EXPECT_EQ(seg.view().ring_pid(block).load(), 0);

  EXPECT_EQ(hand.run(block, shm::kWrite), shm::kWriteDone);
  EXPECT_TRUE(
      wait_until([&] { return seg.view().block(block).auftr_art().load() == 0; }, kStepBoundMs));
  EXPECT_EQ(hand.run(block, shm::kFetch), shm::kFetchDone);
  EXPECT_TRUE(
      wait_until([&] { return seg.view().block(block).auftr_art().load() == 0; }, kStepBoundMs));
  // A poll at a raster of 20 ms: each set taken is followed by the next.
  rk512::test::HandRequest poll;
  poll.raster = 20;
  const BlockView b = seg.view().block(block);
  rk512::test::post_request(b, shm::kPoll, poll);
  for (int set = 0; set < 3; ++set) {
    ASSERT_TRUE(wait_until([&] { return b.auftr_stat().load() == shm::kPollData; }, kStepBoundMs))
        << "set " << set;
    b.auftr_stat().store(0);
  }
  EXPECT_TRUE(hand.remove(block));
}

// The ring mark lasts as long as the block: given back at the release, and
// at the reclaim of a dead owner's blocks.
TEST(ServerWake, RingMarksGoWithTheirBlocks) {
  ServerProcess server;
  ASSERT_TRUE(server.ready()) << server.log();
  Attached seg(server);
  ASSERT_TRUE(seg.ok());
  ASSERT_EQ(rk512m_open_shm(0, server.rc_file().c_str(), kTimeoutS), 0);
  const int job = rk512m_open_auftr(0, 64, kTimeoutS);
  ASSERT_GE(job, 0);
  const int block = getserver(0)->auftr[job].shm_auftr_nr;
  EXPECT_EQ(seg.view().ring_pid(block).load(), getpid());
  EXPECT_EQ(rk512m_close_auftr(0, job, kTimeoutS), 0);
  EXPECT_EQ(seg.view().ring_pid(block).load(), 0) << "left after the release";
  EXPECT_EQ(rk512m_close_shm(0, kTimeoutS), 0);

  Children children;
  ASSERT_TRUE(start_idle_holders(children, server, 1, 1));
  ASSERT_NE(seg.view().ring_pid(0).load(), 0);
  const pid_t holder = seg.view().block(0).owner_pid().load();
  kill(holder, SIGKILL);
  EXPECT_EQ(children.wait(holder, 5000), 128 + SIGKILL);
  EXPECT_TRUE(wait_until(
      [&] { return seg.view().block(0).auftr_art().load() == shm::kNotAllocated; }, 5000))
      << "dead owner's block not reclaimed";
  EXPECT_EQ(seg.view().ring_pid(0).load(), 0) << "left after the reclaim";
}

}  // namespace
