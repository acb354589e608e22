// Releasing a job slot against scripted stand-ins and exact moments.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "client_internal.h"
#include "client_seams.h"
#include "test_support.h"

namespace {

using rk512::shm::BlockView;
using rk512::shm::SegmentView;
using rk512::test::FakeTicks;
using rk512::test::ms_since;
using rk512::test::PrivateSegment;
using rk512::test::ScopedLookHook;
using rk512::test::StandIn;
using rk512::test::StdoutCapture;
using rk512::test::wait_until;
using Clock = std::chrono::steady_clock;

constexpr int kEntry = 2;
constexpr int kBlock = 5;
constexpr std::int32_t kOtherPid = 1;
constexpr std::int8_t kSentinelStat = 2;  // shows whether auftr_stat was written

// Record 0 attached to a private segment; entry kEntry owns block kBlock.
class Release : public ::testing::Test {
 protected:
  void SetUp() override {
    seg_.init_like_server();
    ASSERT_EQ(rk512m_open_shm(0, seg_.write_rc().c_str(), 60), RK512_OK);
    reset();
  }
  // Block owned by this process and idle; the entry open on it.
  void reset() const {
    seg_.grant_block(kBlock, getpid(), 0, 512);
    block().auftr_stat().store(kSentinelStat);
    seg_.view().server_stat().store(0);
    getserver(0)->open = 1;
    set_entry(kBlock);
  }
  static void set_entry(std::int16_t value) { getserver(0)->auftr[kEntry].shm_auftr_nr = value; }
  static std::int16_t entry() { return getserver(0)->auftr[kEntry].shm_auftr_nr; }
  BlockView block() const { return seg_.view().block(kBlock); }
  // The same block in the library's own mapping: the addresses its looks use.
  static BlockView client_block() { return SegmentView(getserver(0)->shm_ptr).block(kBlock); }

  PrivateSegment seg_;
};

// A correct server's answer to a removal request.
bool remove_when_asked(const BlockView& b) {
  if (!wait_until([&] { return b.auftr_art().load() == rk512::shm::kRemove; }, 10000)) return false;
  b.auftr_art().store(rk512::shm::kNotAllocated);
  return true;
}

// Under the own flag the block is looked at again; the removal request is
// written once the flag is down, its code last.
TEST_F(Release, RemovalStoresInTheirOrder) {
  StandIn server([&] { EXPECT_TRUE(remove_when_asked(block())); });
  const rk512::test::StoreLog stores(SegmentView(getserver(0)->shm_ptr), kBlock);
  EXPECT_EQ(rk512m_close_auftr(0, kEntry, 10), RK512_OK);
  EXPECT_EQ(server.wait(), 0);
  EXPECT_EQ(stores.text(), "client_lock=1 client_lock=0 auftr_stat=0 auftr_art=90 ");
}

TEST_F(Release, PromptServerFourStepsAndEntryFree) {
  debug = 2;
  StandIn server([&] { EXPECT_TRUE(remove_when_asked(block())); });
  StdoutCapture out;
  const auto start = Clock::now();
  const int result = rk512m_close_auftr(0, kEntry, 10);
  const long elapsed = ms_since(start);
  const std::string trace = out.finish();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(server.wait(), 0);
  EXPECT_EQ(trace, "Schritt 0\nSchritt 1\nSchritt 2\nSchritt 3\n");
  EXPECT_GE(elapsed, 10) << "the nap after the request";
  EXPECT_EQ(entry(), -1);
  EXPECT_EQ(block().client_lock().load(), 0);
  EXPECT_EQ(block().auftr_stat().load(), 0);
}

// Under a busy link the server removes the block and grants it to the next
// client, who posts a poll, all within the release's 100 ms answer nap: the
// release never sees 255, but the block is gone from it all the same.
TEST_F(Release, BlockRemovedAndGrantedToAnotherWithinTheNapEndsTheRelease) {
  StandIn server([&] {
    const BlockView b = block();
    ASSERT_TRUE(wait_until([&] { return b.auftr_art().load() == rk512::shm::kRemove; }, 10000));
    b.owner_pid().store(0);
    b.auftr_art().store(rk512::shm::kNotAllocated);
    seg_.grant_block(kBlock, kOtherPid, 0, 512);
    rk512::test::post_request(b, rk512::shm::kPoll);
  });
  const auto start = Clock::now();
  const int result = rk512m_close_auftr(0, kEntry, 5);
  const long elapsed = ms_since(start);
  EXPECT_EQ(server.wait(), 0);
  EXPECT_EQ(result, 0);
  EXPECT_LT(elapsed, 1000) << "waited for a 255 that the next owner's block never shows";
  EXPECT_EQ(entry(), -1);
  EXPECT_EQ(block().auftr_art().load(), rk512::shm::kPoll) << "the other's poll was touched";
  EXPECT_EQ(block().owner_pid().load(), kOtherPid);
  EXPECT_EQ(block().client_lock().load(), 0);
}

TEST_F(Release, RefusalsTouchNothing) {
  struct Row {
    const char* name;
    int server_nr;
    int auftr_nr;
    std::int16_t entry;
    std::int16_t open;
    std::int8_t server_stat;
    int timeout_s;
    int expect;
  };
  const Row rows[] = {
      {"server number -1", -1, kEntry, kBlock, 1, 0, 5, RK512_BAD_SERVER_NR},
      {"server number 10", 10, kEntry, kBlock, 1, 0, 5, RK512_BAD_SERVER_NR},
      {"job number -1", 0, -1, kBlock, 1, 0, 5, RK512_BAD_JOB_NR},
      {"job number 10", 0, 10, kBlock, 1, 0, 5, RK512_BAD_JOB_NR},
      {"entry free", 0, kEntry, -1, 1, 0, 5, RK512_JOB_NOT_OPEN},
      {"record not attached", 0, kEntry, kBlock, 0, 0, 5, RK512_JOB_NOT_OPEN},
      {"block index 64", 0, kEntry, 64, 1, 0, 5, RK512_BAD_BLOCK},
      {"shutdown at the call", 0, kEntry, kBlock, 1, rk512::shm::kShutdown, 5, RK512_SHUTDOWN},
      {"timeout of 0 s", 0, kEntry, kBlock, 1, 0, 0, RK512_TIMEOUT},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reset();
    set_entry(row.entry);
    getserver(0)->open = row.open;
    seg_.view().server_stat().store(row.server_stat);
    const std::vector<unsigned char> before(seg_.base(), seg_.base() + seg_.size());
    EXPECT_EQ(rk512m_close_auftr(row.server_nr, row.auftr_nr, row.timeout_s), row.expect);
    EXPECT_EQ(std::memcmp(before.data(), seg_.base(), seg_.size()), 0) << "segment changed";
    EXPECT_EQ(entry(), row.entry);
  }
}

// The 0xFF never comes: the request stays in the block, the entry open. A
// running poll is replaced by the removal all the same.
TEST_F(Release, UnansweredRemovalTimesOut) {
  struct Row {
    const char* name;
    std::uint8_t auftr_art;
  };
  const Row rows[] = {{"idle block", rk512::shm::kIdle}, {"running poll", rk512::shm::kPoll}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reset();
    block().auftr_art().store(row.auftr_art);
    const auto start = Clock::now();
    EXPECT_EQ(rk512m_close_auftr(0, kEntry, 1), RK512_TIMEOUT);
    EXPECT_GE(ms_since(start), 980);
    EXPECT_EQ(block().auftr_art().load(), rk512::shm::kRemove);
    EXPECT_EQ(block().auftr_stat().load(), 0);
    EXPECT_EQ(block().client_lock().load(), 0);
    EXPECT_EQ(entry(), kBlock);
  }
}

// Fields that the hooks below watch or change, set by each test.
unsigned char* watched_client_lock = nullptr;
unsigned char* watched_server_lock = nullptr;
bool client_lock_seen_raised = false;

bool client_lock_raised() {
  return rk512::shm::Field<std::uint8_t>(watched_client_lock).load() != 0;
}

void watch_client_lock(const unsigned char* /*field*/) {
  if (client_lock_raised()) client_lock_seen_raised = true;
}

TEST_F(Release, ServerLockHeldForWholeTimeout) {
  block().server_lock().store(1);
  watched_client_lock = client_block().client_lock().address();
  const ScopedLookHook hook(watch_client_lock);
  EXPECT_EQ(rk512m_close_auftr(0, kEntry, 1), RK512_TIMEOUT);
  EXPECT_FALSE(client_lock_seen_raised);
  EXPECT_EQ(block().client_lock().load(), 0);
  EXPECT_EQ(block().auftr_art().load(), rk512::shm::kIdle);
  EXPECT_EQ(block().auftr_stat().load(), kSentinelStat);
  EXPECT_EQ(entry(), kBlock);
}

// The block is no longer ours when the removal is about to be written:
// write nothing, free the entry.
unsigned char* give_away_owner = nullptr;

void give_away_once_locked(const unsigned char* field) {
  // The look at server_lock in step 1 comes after client_lock was raised.
  if (field == watched_server_lock && client_lock_raised())
    rk512::shm::Field<std::int32_t>(give_away_owner).store(kOtherPid);
}

TEST_F(Release, BlockNoLongerOursIsLeftAlone) {
  enum Owner { kUs, kOther, kNobody };
  struct Row {
    const char* name;
    Owner owner;
    std::uint8_t auftr_art;
    bool give_away_after_lock;
    std::uint8_t client_lock_before;  // the new owner may hold its flag
    int expect;
  };
  const Row rows[] = {
      {"given to another pid before the call", kOther, rk512::shm::kIdle, false, 0,
       RK512_BLOCK_LOST},
      {"given to another pid that holds the block", kOther, rk512::shm::kIdle, false, 1,
       RK512_BLOCK_LOST},
      {"given to another pid once locked", kUs, rk512::shm::kIdle, true, 0, RK512_BLOCK_LOST},
      {"already removed", kNobody, rk512::shm::kNotAllocated, false, 0, 0},
      {"already removed, still naming us", kUs, rk512::shm::kNotAllocated, false, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reset();
    const BlockView b = block();
    if (row.owner != kUs) b.owner_pid().store(row.owner == kOther ? kOtherPid : 0);
    b.auftr_art().store(row.auftr_art);
    b.client_lock().store(row.client_lock_before);
    watched_client_lock = client_block().client_lock().address();
    watched_server_lock = client_block().server_lock().address();
    give_away_owner = client_block().owner_pid().address();
    ScopedLookHook hook(row.give_away_after_lock ? give_away_once_locked : nullptr);

    EXPECT_EQ(rk512m_close_auftr(0, kEntry, 5), row.expect);
    hook.end();
    EXPECT_EQ(entry(), -1) << "entry not freed";
    EXPECT_EQ(b.auftr_art().load(), row.auftr_art);
    EXPECT_EQ(b.auftr_stat().load(), kSentinelStat);
    EXPECT_EQ(b.client_lock().load(), row.client_lock_before) << "another owner's flag touched";
  }
}

// A release that ends right after step 0 took client_lock must not leave it
// standing. The look in step 0 moves the clock past the deadline (or writes
// the shutdown instead); until then it runs 100 ms a read, so that a missed
// moment ends in a timeout and not in a hang.
FakeTicks* ticks = nullptr;
bool expire_instead_of_shutdown = false;
unsigned char* exit_server_stat = nullptr;

// The look at server_lock in step 0, before the lock is taken.
void end_right_after_lock(const unsigned char* field) {
  if (field != watched_server_lock || client_lock_raised()) return;
  if (expire_instead_of_shutdown)
    ticks->advance(100000);
  else
    rk512::shm::Field<std::int8_t>(exit_server_stat).store(rk512::shm::kShutdown);
}

TEST_F(Release, LockClearedWhenEndingRightAfterTakingIt) {
  struct Row {
    const char* name;
    bool expire;
    int expect;
  };
  const Row rows[] = {{"timeout", true, RK512_TIMEOUT}, {"shutdown", false, RK512_SHUTDOWN}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reset();
    const BlockView b = block();
    watched_client_lock = client_block().client_lock().address();
    watched_server_lock = client_block().server_lock().address();
    exit_server_stat = SegmentView(getserver(0)->shm_ptr).server_stat().address();
    expire_instead_of_shutdown = row.expire;
    client_lock_seen_raised = false;
    {
      FakeTicks still(1000, 10);
      still.on_read = [] {
        if (client_lock_raised()) client_lock_seen_raised = true;
      };
      ticks = &still;
      const ScopedLookHook hook(end_right_after_lock);
      EXPECT_EQ(rk512m_close_auftr(0, kEntry, 5), row.expect);
    }
    EXPECT_TRUE(client_lock_seen_raised) << "the moment after step 0 was not hit";
    EXPECT_EQ(b.client_lock().load(), 0) << "client_lock left standing";
    EXPECT_EQ(b.auftr_art().load(), rk512::shm::kIdle);
    EXPECT_EQ(entry(), kBlock);
  }
}

}  // namespace
