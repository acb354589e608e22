// Opening a job slot against scripted stand-ins: what a correct server does,
// and what it never does.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <regex>
#include <string>

#include "client_internal.h"
#include "client_seams.h"
#include "test_support.h"

namespace {

using rk512::shm::SegmentView;
using rk512::test::ms_since;
using rk512::test::PrivateSegment;
using rk512::test::StandIn;
using rk512::test::StdoutCapture;
using rk512::test::wait_until;
using Clock = std::chrono::steady_clock;

constexpr int kBufsize = 512;
constexpr int kLinkTimeout = 60;
constexpr std::int32_t kOtherPid = 1;  // alive, and never one of our clients
constexpr int kStepBoundMs = 10000;

// Attaches connection record 0 to the segment through the public call.
void attach(const PrivateSegment& seg) {
  ASSERT_EQ(rk512m_open_shm(0, seg.write_rc().c_str(), kLinkTimeout), RK512_OK);
}

// A correct server's side of one link exchange; answer 1 grants `block`.
bool serve_link(const PrivateSegment& seg, std::int8_t answer, int block) {
  const SegmentView s = seg.view();
  if (!wait_until([&] { return s.link_req_pid().load() != 0; }, kStepBoundMs)) return false;
  const std::int32_t client = s.link_req_pid().load();
  s.link_pid().store(client);
  if (!wait_until([&] { return s.link_req().load() == 1; }, kStepBoundMs)) return false;
  if (answer == rk512::shm::kGranted) {
    seg.grant_block(block, client, 0, s.link_bufsize().load());
    s.link_auftr_nr().store(static_cast<std::int8_t>(block));
  }
  s.server_stat().store(answer);
  if (!wait_until([&] { return s.link_req().load() == 0; }, kStepBoundMs)) return false;
  s.server_stat().store(rk512::shm::kNoAnswer);
  if (!wait_until([&] { return s.link_req_pid().load() == 0; }, kStepBoundMs)) return false;
  s.link_pid().store(0);
  return true;
}

TEST(LinkGuards, RefuseWithoutTouchingTheSegment) {
  struct Row {
    const char* name;
    int server_nr;
    std::int16_t open;
    bool all_entries_open;
    int expect;
  };
  const Row rows[] = {
      {"server number -1", -1, 1, false, RK512_BAD_SERVER_NR},
      {"server number 10", 10, 1, false, RK512_BAD_SERVER_NR},
      {"record not attached", 0, 0, false, RK512_NO_FREE_ENTRY},
      {"all ten entries open", 0, 1, true, RK512_NO_FREE_ENTRY},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    rk512_cstruct* record = getserver(0);
    record->open = row.open;
    record->shm_ptr = nullptr;  // any look at the segment would crash
    for (int i = 0; i < 10; ++i)
      record->auftr[i].shm_auftr_nr = static_cast<std::int16_t>(row.all_entries_open ? i : -1);
    EXPECT_EQ(rk512m_open_auftr(row.server_nr, kBufsize, 5), row.expect);
  }
}

// The server answers; entries 0 to 2 are taken, so entry 3 is used.
TEST(LinkAnswers, GrantOrRefusalThroughAllSteps) {
  struct Row {
    const char* name;
    std::int8_t answer;
    int expect;
  };
  const Row rows[] = {
      {"grant of block 5", 1, 3},
      {"no free job block", 14, RK512_NO_FREE_BLOCK},
      {"no buffer of sufficient size", 13, RK512_NO_BUFFER},
      {"other refusal", 7, 7 - RK512_ANSWER_OFFSET},
      {"negative refusal", -1, -1 - RK512_ANSWER_OFFSET},
  };
  constexpr int kBlock = 5;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PrivateSegment seg;
    seg.init_like_server();
    attach(seg);
    rk512_cstruct* record = getserver(0);
    for (int i = 0; i < 3; ++i) record->auftr[i].shm_auftr_nr = static_cast<std::int16_t>(40 + i);

    StandIn server([&] { EXPECT_TRUE(serve_link(seg, row.answer, kBlock)); });
    const rk512::test::StoreLog stores(SegmentView(record->shm_ptr), kBlock);
    EXPECT_EQ(rk512m_open_auftr(0, kBufsize, 20), row.expect);
    EXPECT_EQ(server.wait(), 0) << "the stand-in missed a step";
    // The claim (again while the grant has not come), the request with its
    // flag last, the flag down once the answer is read, the claim given up.
    EXPECT_TRUE(std::regex_match(
        stores.text(),
        std::regex(
            "(link_req_pid )+link_bufsize link_timeout link_req=1 link_req=0 link_req_pid ")))
        << stores.text();

    const SegmentView s = seg.view();
    EXPECT_EQ(record->auftr[3].shm_auftr_nr, row.expect >= 0 ? kBlock : -1);
    EXPECT_EQ(record->auftr[4].shm_auftr_nr, -1);
    EXPECT_EQ(s.link_bufsize().load(), kBufsize);
    EXPECT_EQ(s.link_timeout().load(), kLinkTimeout);
    EXPECT_EQ(s.link_req().load(), 0);
    EXPECT_EQ(s.link_req_pid().load(), 0) << "claim not given up";
  }
}

TEST(LinkAnswers, TracesEachStepOnceWithPromptServer) {
  PrivateSegment seg;
  seg.init_like_server();
  attach(seg);
  debug = 2;
  StandIn server([&] { EXPECT_TRUE(serve_link(seg, rk512::shm::kGranted, 0)); });
  StdoutCapture out;
  const auto start = Clock::now();
  const int result = rk512m_open_auftr(0, kBufsize, 20);
  const long elapsed = ms_since(start);
  const std::string trace = out.finish();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(server.wait(), 0);
  EXPECT_EQ(trace, "Schritt 0\nSchritt 1\nSchritt 2\nSchritt 3\nSchritt 4\nSchritt 5\n");
  EXPECT_GE(elapsed, 190) << "four naps of 50 ms";
}

// Without a serving server: the call writes nothing but, where the link was
// free, its claim, and leaves that standing.
TEST(LinkNoServer, WritesNothingButTheClaim) {
  struct Row {
    const char* name;
    std::int32_t link_pid;
    std::int8_t server_stat;
    int timeout_s;
    int expect;
    bool claim_left;
  };
  const Row rows[] = {
      {"link never granted", 0, 0, 1, RK512_TIMEOUT, true},
      {"link held by another client", kOtherPid, 0, 1, RK512_TIMEOUT, false},
      {"timeout of 0 s", 0, 0, 0, RK512_TIMEOUT, false},
      {"shutdown at the call", 0, rk512::shm::kShutdown, 5, RK512_SHUTDOWN, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PrivateSegment seg;
    seg.init_like_server();
    const SegmentView s = seg.view();
    s.link_pid().store(row.link_pid);
    s.server_stat().store(row.server_stat);
    attach(seg);
    const auto start = Clock::now();
    EXPECT_EQ(rk512m_open_auftr(0, kBufsize, row.timeout_s), row.expect);
    if (row.expect == RK512_TIMEOUT) {
      EXPECT_GE(ms_since(start), row.timeout_s * 1000 - 20);
    }
    EXPECT_EQ(s.link_req_pid().load(), row.claim_left ? getpid() : 0);
    EXPECT_EQ(s.link_pid().load(), row.link_pid);
    EXPECT_EQ(s.link_req().load(), 0);
    EXPECT_EQ(s.link_bufsize().load(), 0);
    EXPECT_EQ(s.link_timeout().load(), 0);
    EXPECT_EQ(s.server_stat().load(), row.server_stat);
    EXPECT_EQ(getserver(0)->auftr[0].shm_auftr_nr, -1);
  }
}

TEST(LinkShutdown, EndsTheExchangeAtAnyStep) {
  enum Moment { kAfterClaim, kAfterRequest, kAfterAnswer };
  struct Row {
    const char* name;
    Moment moment;
  };
  const Row rows[] = {
      {"after the claim", kAfterClaim},
      {"after the request", kAfterRequest},
      {"after the answer", kAfterAnswer},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PrivateSegment seg;
    seg.init_like_server();
    attach(seg);
    const SegmentView s = seg.view();
    StandIn server([&] {
      ASSERT_TRUE(wait_until([&] { return s.link_req_pid().load() != 0; }, kStepBoundMs));
      if (row.moment != kAfterClaim) {
        s.link_pid().store(s.link_req_pid().load());
        ASSERT_TRUE(wait_until([&] { return s.link_req().load() == 1; }, kStepBoundMs));
      }
      if (row.moment == kAfterAnswer) {
        seg.grant_block(0, s.link_pid().load(), 0, kBufsize);
        s.server_stat().store(rk512::shm::kGranted);
        ASSERT_TRUE(wait_until([&] { return s.link_req().load() == 0; }, kStepBoundMs));
      }
      s.server_stat().store(rk512::shm::kShutdown);
    });
    const auto start = Clock::now();
    EXPECT_EQ(rk512m_open_auftr(0, kBufsize, 30), RK512_SHUTDOWN);
    EXPECT_LT(ms_since(start), 10000) << "the shutdown did not end the wait";
    EXPECT_EQ(server.wait(), 0);
    EXPECT_EQ(getserver(0)->auftr[0].shm_auftr_nr, -1);
  }
}

// After a restart of the server the process may be granted a block index
// that an entry of its own still names from before: that entry's block was
// lost, and a status query on it must not take up the new job's result and
// words. Entries of records attached to another segment are another matter.
TEST(LinkGrant, FreesOlderEntriesNamingTheGrantedBlock) {
  struct Row {
    const char* name;
    int stale_server_nr;  // record of the entry that names the block already
    bool same_segment;
    bool freed;
  };
  const Row rows[] = {
      {"entry of the same record", 0, true, true},
      {"entry of another record on the same segment", 1, true, true},
      {"entry of a record on another segment", 1, false, false},
  };
  constexpr int kBlock = 5;
  constexpr int kWords = 4;
  constexpr std::uint16_t kGuard = 0xBEEF;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PrivateSegment seg;
    PrivateSegment other;
    seg.init_like_server();
    other.init_like_server();
    const int status = rk512::test::run_forked([&] {
      attach(seg);
      if (row.stale_server_nr != 0) {
        const PrivateSegment& target = row.same_segment ? seg : other;
        ASSERT_EQ(rk512m_open_shm(row.stale_server_nr, target.write_rc().c_str(), kLinkTimeout),
                  RK512_OK);
      }
      // A started fetch of the old server's time, still awaiting its result.
      std::uint16_t stale_words[kWords] = {kGuard, kGuard, kGuard, kGuard};
      rk512_cauftr& stale = getserver(row.stale_server_nr)->auftr[0];
      stale.shm_auftr_nr = kBlock;
      stale.funktion = 1;
      stale.schritt = 3;
      stale.dst = stale_words;
      stale.dwanz_requested = kWords;
      stale.timeout_on = 0;

      StandIn server([&] { EXPECT_TRUE(serve_link(seg, rk512::shm::kGranted, kBlock)); });
      const int job = rk512m_open_auftr(0, kBufsize, 20);
      EXPECT_EQ(server.wait(), 0) << "the stand-in missed a step";
      ASSERT_EQ(job, row.stale_server_nr == 0 ? 1 : 0);
      EXPECT_EQ(getserver(0)->auftr[job].shm_auftr_nr, kBlock);
      EXPECT_EQ(stale.shm_auftr_nr, row.freed ? -1 : kBlock);

      // The new job's fetch has finished on the block.
      const rk512::shm::BlockView b = seg.view().block(kBlock);
      for (int w = 0; w < kWords; ++w)
        reinterpret_cast<std::uint16_t*>(seg.view().data_area())[w] = static_cast<std::uint16_t>(w);
      b.dwanz().store(kWords);
      b.auftr_stat().store(rk512::shm::kFetchDone);
      b.auftr_art().store(rk512::shm::kFetch);
      unsigned char funktion = 0, s3964 = 0, s512 = 0;
      const int result = rkm_control(row.stale_server_nr, 0, &funktion, &s3964, &s512, 0);
      if (row.freed) {
        EXPECT_EQ(result, RK512_JOB_NOT_OPEN);
      } else {
        EXPECT_EQ(result, RK512_BLOCK_LOST) << "the other segment's block is not ours";
      }
      for (int w = 0; w < kWords; ++w) EXPECT_EQ(stale_words[w], kGuard) << "word " << w;
      EXPECT_EQ(b.auftr_art().load(), rk512::shm::kFetch) << "the new job's result was taken";
    });
    EXPECT_EQ(status, 0);
  }
}

// The link changes hands between the grant seen in step 1 and step 2: the
// request fields now belong to the other client and must stay as they are.
unsigned char* link_pid_field = nullptr;
int link_pid_looks = 0;

void lose_link_in_step_2(const unsigned char* field) {
  if (field != link_pid_field) return;
  // Looks at link_pid: step 0 one, step 1 two, step 2 the fourth.
  if (++link_pid_looks == 4) rk512::shm::Field<std::int32_t>(link_pid_field).store(kOtherPid);
}

TEST(LinkLost, InStep2WritesNoRequest) {
  PrivateSegment seg;
  seg.init_like_server();
  const SegmentView s = seg.view();
  // A second job of this process: the link still names it.
  s.link_pid().store(getpid());
  s.link_bufsize().store(4096);  // the other client's request
  s.link_timeout().store(7);
  attach(seg);
  // The hook sees the library's own mapping of the segment.
  link_pid_field = SegmentView(getserver(0)->shm_ptr).link_pid().address();
  rk512::test::ScopedLookHook hook(lose_link_in_step_2);

  const auto start = Clock::now();
  EXPECT_EQ(rk512m_open_auftr(0, kBufsize, 20), RK512_TIMEOUT);
  EXPECT_LT(ms_since(start), 10000) << "ended by the timeout, not by the lost link";
  hook.end();

  EXPECT_GE(link_pid_looks, 4);
  EXPECT_EQ(s.link_bufsize().load(), 4096);
  EXPECT_EQ(s.link_timeout().load(), 7);
  EXPECT_EQ(s.link_req().load(), 0);
  EXPECT_EQ(getserver(0)->auftr[0].shm_auftr_nr, -1);
}

}  // namespace
