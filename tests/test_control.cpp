// rkm_control against segments that the test plays itself (most cases) and
// against forked stand-in servers (a fetch and a poll across processes).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "client_internal.h"
#include "client_seams.h"
#include "job_steps.h"
#include "rk512_client.h"
#include "test_support.h"
#include "transfer_helpers.h"

namespace rk512::test {
namespace {

constexpr int kBlock = 5;
// The offset is not 0, so a copy that ignored data_offset and read from the start of the data area
// would fetch the wrong words.
constexpr std::int32_t kOffset = 1024;
constexpr std::int32_t kSize = 512;
constexpr int kWords = 10;
constexpr std::uint16_t kGuard = 0xDEAD;
// The two status bytes differ from each other and from what the tests put into the entry, so a
// swapped or stale byte is noticed.
constexpr std::uint8_t kBlockStat3964 = 0x0C;
constexpr std::uint8_t kBlockStat512 = 0x14;
constexpr unsigned char kUntouched = 0xAA;
constexpr int kPollTimeoutS = 5;

// Raises server_lock at the N-th look at it, from inside the process: the
// moments between two looks of one query cannot be hit from outside.
const unsigned char* watched_lock = nullptr;
// Set back before each query of the transition table, so the count covers the looks of one query.
// A raise_at_look of 0 never matches, since the first look already counts as 1.
int looks_at_lock = 0;
int raise_at_look = 0;
// Runs at the client's looks at shared fields and ignores those at other addresses. With
// raise_at_look 2 the first look passes and the second finds the lock raised, as if a server had
// taken it in between.
void raise_lock_hook(const unsigned char* field) {
  if (field != watched_lock) return;
  if (++looks_at_lock == raise_at_look)
    std::atomic_ref<unsigned char>(*const_cast<unsigned char*>(field)).store(1);
}

// The outputs start from a pattern, so a test can tell a byte that was written from one the query
// left alone.
struct Outs {
  unsigned char funktion = kUntouched;
  unsigned char stat3964 = kUntouched;
  unsigned char stat512 = kUntouched;
};

// Holds one client job on one granted block. The test plays the server by writing the block
// through its own mapping in seg_, while rkm_control works through the address the client
// attached, so both sides meet in the shared memory alone.
class ControlTest : public ::testing::Test {
 public:
  void SetUp() override {
    attach_with_block(seg_, kBlock, kOffset, kSize);
    // The buffer holds 0x100 to 0x109, values that copied() expects and that cannot be mistaken
    // for the guard word.
    for (int w = 0; w < kWords; ++w)
      block_words(seg_, kOffset)[w] = static_cast<std::uint16_t>(0x100 + w);
  }

  shm::BlockView block() const { return seg_.view().block(kBlock); }
  rk512_cauftr& entry() const { return getserver(0)->auftr[0]; }

  // A job as its transfer leaves it at the hand-over, and the block as the
  // server has answered it.
  // Rows also stand at steps and functions that no hand-over leaves.
  void start_job(std::uint8_t funktion, std::int16_t schritt, std::uint8_t request_code) {
    rk512_cauftr& e = entry();
    client::record_started_job(e, static_cast<client::Funktion>(funktion), dst_, kWords, true);
    e.schritt = schritt;
    e.result = RK512_OK;
    e.timeout_s = kPollTimeoutS;
    // Ten minutes, far from the 5 s kept in timeout_s. A timer that a query arms again therefore
    // shows in its total as well as in its start.
    client::timer_set(&e.timer, 600000);
    for (auto& w : dst_) w = kGuard;
    const shm::BlockView b = block();
    b.auftr_art().store(request_code);
    b.auftr_stat().store(0);
    b.server_lock().store(0);
    b.client_lock().store(0);
    b.dwanz().store(kWords);
    b.data_offset().store(kOffset);
    b.data_size().store(kSize);
    b.stat3964().store(kBlockStat3964);
    b.stat512().store(kBlockStat512);
  }

  int query(Outs& o, int wait_ms = 0) {
    return rkm_control(0, 0, &o.funktion, &o.stat3964, &o.stat512, wait_ms);
  }

  // Besides the ten words this checks the one after them, so a copy that runs past the requested
  // length fails too.
  bool copied() const {
    for (int w = 0; w < kWords; ++w)
      if (dst_[w] != 0x100 + w) return false;
    return dst_[kWords] == kGuard;
  }
  bool untouched() const {
    for (const auto w : dst_)
      if (w != kGuard) return false;
    return true;
  }

  PrivateSegment seg_;
  // Two words longer than a request, so that an overrun lands in guard words inside the array.
  std::uint16_t dst_[kWords + 2] = {};
  // A clock that moves only when the test moves it; the tests against a
  // stand-in server in another process take the real one.
  std::optional<FakeTicks> ticks_{std::in_place};
};

// ---- checks before the job's steps -----------------------------------------------

TEST_F(ControlTest, RefusalsStoreTheirCodeAndLeaveFunktionAlone) {
  struct Case {
    const char* name;
    // A captureless lambda that breaks the state for its row; rows that are wrong by their
    // arguments alone leave it empty.
    void (*spoil)(ControlTest&);
    int server_nr;
    unsigned char auftr_nr;
    int expected;
    // False where the server or job number names no entry to store the code in, and for job number
    // 100, which only naps.
    bool stored;
  };
  const Case cases[] = {
      {"server number 10", [](ControlTest&) {}, 10, 0, RK512_BAD_SERVER_NR, false},
      {"server number -1", [](ControlTest&) {}, -1, 0, RK512_BAD_SERVER_NR, false},
      {"job number 100 naps only", [](ControlTest&) {}, 0, 100, RK512_OK, false},
      {"job number 10", [](ControlTest&) {}, 0, 10, RK512_BAD_JOB_NR, false},
      {"job number 255", [](ControlTest&) {}, 0, 255, RK512_BAD_JOB_NR, false},
      {"entry not open", [](ControlTest& t) { t.entry().shm_auftr_nr = -1; }, 0, 0,
       RK512_JOB_NOT_OPEN, true},
      {"record not attached", [](ControlTest&) { getserver(0)->open = 0; }, 0, 0,
       RK512_JOB_NOT_OPEN, true},
      {"block index 64", [](ControlTest& t) { t.entry().shm_auftr_nr = 64; }, 0, 0, RK512_BAD_BLOCK,
       true},
      {"shutdown", [](ControlTest& t) { t.seg_.view().server_stat().store(shm::kShutdown); }, 0, 0,
       RK512_SHUTDOWN, true},
      {"block of another pid", [](ControlTest& t) { t.block().owner_pid().store(getpid() + 1); }, 0,
       0, RK512_BLOCK_LOST, true},
      {"block not allocated", [](ControlTest& t) { t.block().auftr_art().store(0xFF); }, 0, 0,
       RK512_BLOCK_LOST, true},
  };
  for (const Case& c : cases) {
    start_job(2, 3, 2);
    block().auftr_stat().store(2);  // a finished write, which none of these may see
    // Undoes what the row before may have broken, since start_job does not touch these four. The
    // row's own damage has to come after this.
    getserver(0)->open = 1;
    entry().shm_auftr_nr = kBlock;
    seg_.view().server_stat().store(0);
    block().owner_pid().store(getpid());
    c.spoil(*this);
    // 7 is neither a value expected from a query here nor the RK512_OK of start_job, so it
    // survives only if no result was stored.
    entry().result = 7;
    Outs o;
    const int r = rkm_control(c.server_nr, c.auftr_nr, &o.funktion, &o.stat3964, &o.stat512, 0);
    EXPECT_EQ(r, c.expected) << c.name;
    EXPECT_EQ(o.funktion, kUntouched) << c.name;
    EXPECT_EQ(o.stat3964, 0) << c.name;
    EXPECT_EQ(o.stat512, 0) << c.name;
    EXPECT_EQ(entry().result, c.stored ? c.expected : 7) << c.name;
    EXPECT_EQ(entry().schritt, 3) << c.name;
    EXPECT_EQ(block().auftr_stat().load(), 2) << c.name;
  }
}

void marker_handler(int) {}

// Each signal call returns the handler it replaces and installs the marker again, so one line both
// checks for a nap and prepares the next check.
TEST(ControlNap, NapsOnlyWhenAskedAndOnlyAfterTheServerCheck) {
  unsigned char f = kUntouched, s1 = 1, s2 = 1;
  // A nap installs its own SIGALRM handler and leaves the signal ignored;
  // a handler of the test's that stays in place shows that no nap ran.
  signal(SIGALRM, marker_handler);
  EXPECT_EQ(rkm_control(10, 0, &f, &s1, &s2, 50), RK512_BAD_SERVER_NR);
  EXPECT_EQ(signal(SIGALRM, marker_handler), marker_handler) << "no nap before the server check";
  EXPECT_EQ(rkm_control(0, 100, &f, &s1, &s2, 0), 0);
  EXPECT_EQ(signal(SIGALRM, marker_handler), marker_handler) << "no nap for wait_ms 0";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rkm_control(0, 100, &f, &s1, &s2, 50), 0);
  // Only the lower bound is checked, because a busy machine may stretch a nap by any amount.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  EXPECT_EQ(rkm_control(0, 10, &f, &s1, &s2, 20), RK512_BAD_JOB_NR);
  EXPECT_EQ(f, kUntouched);
}

TEST(ControlFresh, NeverAttachedOrUntouchedEntry) {
  unsigned char f = kUntouched, s1 = 1, s2 = 1;
  // Record 1 was never attached: its segment address is null, so any look
  // at the segment would crash.
  EXPECT_EQ(rkm_control(1, 0, &f, &s1, &s2, 0), RK512_JOB_NOT_OPEN);
  // The refusal is stored even though the record was never attached: the entry lives in the
  // client's own table, not in the segment.
  EXPECT_EQ(getserver(1)->auftr[0].result, RK512_JOB_NOT_OPEN);

  // An entry right after its opening, before any transfer: result 0,
  // funktion 0, both status bytes 0.
  PrivateSegment seg;
  attach_with_block(seg, kBlock, kOffset, kSize);
  f = kUntouched;
  EXPECT_EQ(rkm_control(0, 0, &f, &s1, &s2, 0), 0);
  EXPECT_EQ(f, 0);
  EXPECT_EQ(s1, 0);
  EXPECT_EQ(s2, 0);
}

// ---- the step transitions ---------------------------------------------------------

enum class Timer { kLive, kRunOut, kRunOutUnarmed };

// One query: the state before it, then what must be found afterwards. The rows use designated
// initializers, which C++ requires in declaration order, so a new field must stand where the rows
// can name it in that order. The defaults describe an undisturbed job with a valid buffer and a
// live timer.
struct Transition {
  const char* name;
  std::uint8_t funktion;
  std::int16_t schritt;
  std::int8_t auftr_stat;
  std::uint8_t server_lock = 0;
  // The looks of a fetch that runs through in one query are, in order: at step 3, at step 4, just
  // before the copy, and just after it. Raising the lock at the fourth therefore leaves words
  // copied but the job still at step 4, to copy again.
  int raise_lock_at = 0;  // N-th look at server_lock sees it raised; 0 never
  // kRunOut sets a timer of 0 ms, which has passed by the time of the query. kRunOutUnarmed does
  // the same and then clears timeout_on, which must keep the timeout from firing.
  Timer timer = Timer::kLive;
  std::int32_t dwanz = kWords;
  std::int32_t data_offset = kOffset;
  std::int32_t data_size = kSize;
  // expected
  int result;
  std::int16_t schritt_after;
  // Differs from the returned value in two cases. While the server holds the lock the query
  // returns 0, but the final result is already stored for later. A wrong step or function returns
  // its error without storing it, so the RK512_OK from start_job remains.
  int stored;  // the entry's result afterwards
  bool copied = false;
  std::uint8_t funktion_after;
  // A poll sets the field back to 0 to ask for the next set, also after an error. A fetch or write
  // leaves the answer standing.
  std::int8_t auftr_stat_after;
  // Expected of a fetch that has its words: writing 0 here tells the server that the buffer is no
  // longer needed. A failed or timed-out fetch keeps its request code.
  bool idle_after = false;  // auftr_art set back to 0
  bool rearmed = false;
  int lock_looks = -1;  // looks at server_lock; -1 not counted
};

// Runs one query per row and compares the entry, the block, the caller's outputs and the
// destination with the row. All rows use the same block and entry, so each starts by setting both
// anew.
TEST_F(ControlTest, StepTransitions) {
  // Sizes are in words of two bytes, so the ten words need 20 bytes. A data_size of 19 is refused,
  // and so is an offset 8 bytes before the end of the data area. The rows that begin at step 4
  // return 0 though they finish the copy: they return the result stored earlier, which is RK512_OK
  // from start_job, whereas a job arriving from step 3 would have its completion code there.
  const Transition rows[] = {
      // write
      {.name = "write running",
       .funktion = 2,
       .schritt = 3,
       .auftr_stat = 0,
       .result = RK512_OK,
       .schritt_after = 3,
       .stored = RK512_OK,
       .funktion_after = 2,
       .auftr_stat_after = 0},
      {.name = "write done",
       .funktion = 2,
       .schritt = 3,
       .auftr_stat = 2,
       .result = RK512_WRITE_DONE,
       .schritt_after = -1,
       .stored = RK512_WRITE_DONE,
       .funktion_after = 2,
       .auftr_stat_after = 2},
      {.name = "write failed",
       .funktion = 2,
       .schritt = 3,
       .auftr_stat = -2,
       .result = RK512_WRITE_FAILED,
       .schritt_after = -1,
       .stored = RK512_WRITE_FAILED,
       .funktion_after = 2,
       .auftr_stat_after = -2},
      {.name = "write passes another code on",
       .funktion = 2,
       .schritt = 3,
       .auftr_stat = -15,
       .result = RK512_FETCH_NOT_ACTIVE,
       .schritt_after = -1,
       .stored = RK512_FETCH_NOT_ACTIVE,
       .funktion_after = 2,
       .auftr_stat_after = -15},
      {.name = "write at step 4",
       .funktion = 2,
       .schritt = 4,
       .auftr_stat = 2,
       .result = RK512_STEP_ORDER,
       .schritt_after = -1,
       .stored = RK512_OK,
       .funktion_after = 2,
       .auftr_stat_after = 2},
      {.name = "write ignores its timer",
       .funktion = 2,
       .schritt = 3,
       .auftr_stat = 0,
       .timer = Timer::kRunOut,
       .result = RK512_OK,
       .schritt_after = 3,
       .stored = RK512_OK,
       .funktion_after = 2,
       .auftr_stat_after = 0},
      // fetch
      {.name = "fetch running",
       .funktion = 1,
       .schritt = 3,
       .auftr_stat = 0,
       .result = RK512_OK,
       .schritt_after = 3,
       .stored = RK512_OK,
       .funktion_after = 1,
       .auftr_stat_after = 0},
      {.name = "fetch done in one query",
       .funktion = 1,
       .schritt = 3,
       .auftr_stat = 1,
       .result = RK512_FETCH_DONE,
       .schritt_after = -1,
       .stored = RK512_FETCH_DONE,
       .copied = true,
       .funktion_after = 1,
       .auftr_stat_after = 1,
       .idle_after = true},
      {.name = "fetch failed",
       .funktion = 1,
       .schritt = 3,
       .auftr_stat = -1,
       .result = RK512_FETCH_FAILED,
       .schritt_after = -1,
       .stored = RK512_FETCH_FAILED,
       .funktion_after = 1,
       .auftr_stat_after = -1},
      {.name = "fetch done, server holds lock at step 3",
       .funktion = 1,
       .schritt = 3,
       .auftr_stat = 1,
       .server_lock = 1,
       .result = RK512_OK,
       .schritt_after = 4,
       .stored = RK512_FETCH_DONE,
       .funktion_after = 1,
       .auftr_stat_after = 1,
       .lock_looks = 1},
      {.name = "fetch done, server lock 2 at step 3 (only 1 counts there)",
       .funktion = 1,
       .schritt = 3,
       .auftr_stat = 1,
       .server_lock = 2,
       .result = RK512_OK,
       .schritt_after = 4,
       .stored = RK512_FETCH_DONE,
       .funktion_after = 1,
       .auftr_stat_after = 1,
       .lock_looks = 2},
      {.name = "fetch, lock rises at step 4",
       .funktion = 1,
       .schritt = 3,
       .auftr_stat = 1,
       .raise_lock_at = 2,
       .result = RK512_OK,
       .schritt_after = 4,
       .stored = RK512_FETCH_DONE,
       .funktion_after = 1,
       .auftr_stat_after = 1},
      {.name = "fetch, lock rises before the copy",
       .funktion = 1,
       .schritt = 3,
       .auftr_stat = 1,
       .raise_lock_at = 3,
       .result = RK512_OK,
       .schritt_after = 4,
       .stored = RK512_FETCH_DONE,
       .funktion_after = 1,
       .auftr_stat_after = 1},
      {.name = "fetch, lock rises during the copy",
       .funktion = 1,
       .schritt = 3,
       .auftr_stat = 1,
       .raise_lock_at = 4,
       .result = RK512_OK,
       .schritt_after = 4,
       .stored = RK512_FETCH_DONE,
       .copied = true,
       .funktion_after = 1,
       .auftr_stat_after = 1},
      {.name = "fetch at step 4, server holds lock",
       .funktion = 1,
       .schritt = 4,
       .auftr_stat = 1,
       .server_lock = 1,
       .result = RK512_OK,
       .schritt_after = 4,
       .stored = RK512_OK,
       .funktion_after = 1,
       .auftr_stat_after = 1},
      {.name = "fetch at step 4, lock free",
       .funktion = 1,
       .schritt = 4,
       .auftr_stat = 1,
       .result = RK512_OK,
       .schritt_after = -1,
       .stored = RK512_OK,
       .copied = true,
       .funktion_after = 1,
       .auftr_stat_after = 1,
       .idle_after = true},
      {.name = "fetch at step 5",
       .funktion = 1,
       .schritt = 5,
       .auftr_stat = 1,
       .result = RK512_OK,
       .schritt_after = -1,
       .stored = RK512_OK,
       .copied = true,
       .funktion_after = 1,
       .auftr_stat_after = 1,
       .idle_after = true},
      {.name = "fetch timeout at step 3",
       .funktion = 1,
       .schritt = 3,
       .auftr_stat = 0,
       .timer = Timer::kRunOut,
       .result = RK512_TIMEOUT,
       .schritt_after = -1,
       .stored = RK512_TIMEOUT,
       .funktion_after = 1,
       .auftr_stat_after = 0},
      {.name = "fetch timeout while waiting for the lock",
       .funktion = 1,
       .schritt = 4,
       .auftr_stat = 1,
       .server_lock = 1,
       .timer = Timer::kRunOut,
       .result = RK512_TIMEOUT,
       .schritt_after = -1,
       .stored = RK512_TIMEOUT,
       .funktion_after = 1,
       .auftr_stat_after = 1},
      {.name = "fetch timer run out but not armed",
       .funktion = 1,
       .schritt = 3,
       .auftr_stat = 0,
       .timer = Timer::kRunOutUnarmed,
       .result = RK512_OK,
       .schritt_after = 3,
       .stored = RK512_OK,
       .funktion_after = 1,
       .auftr_stat_after = 0},
      {.name = "fetch at step 2",
       .funktion = 1,
       .schritt = 2,
       .auftr_stat = 1,
       .result = RK512_STEP_ORDER,
       .schritt_after = -1,
       .stored = RK512_OK,
       .funktion_after = 1,
       .auftr_stat_after = 1},
      {.name = "fetch at step 7",
       .funktion = 1,
       .schritt = 7,
       .auftr_stat = 1,
       .result = RK512_STEP_ORDER,
       .schritt_after = -1,
       .stored = RK512_OK,
       .funktion_after = 1,
       .auftr_stat_after = 1},
      {.name = "fetch at step 6",
       .funktion = 1,
       .schritt = 6,
       .auftr_stat = 1,
       .result = RK512_BAD_FUNKTION,
       .schritt_after = -1,
       .stored = RK512_OK,
       .funktion_after = 0,
       .auftr_stat_after = 1},
      {.name = "fetch, block dwanz above the request",
       .funktion = 1,
       .schritt = 3,
       .auftr_stat = 1,
       .dwanz = kWords + 1,
       .result = RK512_BUFFER_TOO_SMALL,
       .schritt_after = -1,
       .stored = RK512_BUFFER_TOO_SMALL,
       .funktion_after = 1,
       .auftr_stat_after = 1},
      {.name = "fetch, negative dwanz",
       .funktion = 1,
       .schritt = 3,
       .auftr_stat = 1,
       .dwanz = -1,
       .result = RK512_BUFFER_TOO_SMALL,
       .schritt_after = -1,
       .stored = RK512_BUFFER_TOO_SMALL,
       .funktion_after = 1,
       .auftr_stat_after = 1},
      {.name = "fetch, data_offset past the data area",
       .funktion = 1,
       .schritt = 3,
       .auftr_stat = 1,
       .data_offset = shm::kDataSize - 8,
       .result = RK512_BUFFER_TOO_SMALL,
       .schritt_after = -1,
       .stored = RK512_BUFFER_TOO_SMALL,
       .funktion_after = 1,
       .auftr_stat_after = 1},
      {.name = "fetch, negative data_offset",
       .funktion = 1,
       .schritt = 3,
       .auftr_stat = 1,
       .data_offset = -2,
       .result = RK512_BUFFER_TOO_SMALL,
       .schritt_after = -1,
       .stored = RK512_BUFFER_TOO_SMALL,
       .funktion_after = 1,
       .auftr_stat_after = 1},
      {.name = "fetch, buffer smaller than dwanz",
       .funktion = 1,
       .schritt = 3,
       .auftr_stat = 1,
       .data_size = 2 * kWords - 1,
       .result = RK512_BUFFER_TOO_SMALL,
       .schritt_after = -1,
       .stored = RK512_BUFFER_TOO_SMALL,
       .funktion_after = 1,
       .auftr_stat_after = 1},
      // poll
      {.name = "poll running",
       .funktion = 3,
       .schritt = 3,
       .auftr_stat = 0,
       .result = RK512_OK,
       .schritt_after = 3,
       .stored = RK512_OK,
       .funktion_after = 3,
       .auftr_stat_after = 0},
      {.name = "poll data set",
       .funktion = 3,
       .schritt = 3,
       .auftr_stat = 3,
       .result = RK512_POLL_DATA,
       .schritt_after = 3,
       .stored = RK512_POLL_DATA,
       .copied = true,
       .funktion_after = 3,
       .auftr_stat_after = 0,
       .rearmed = true},
      {.name = "poll error cleared, poll goes on",
       .funktion = 3,
       .schritt = 3,
       .auftr_stat = -3,
       .result = RK512_POLL_FAILED,
       .schritt_after = 3,
       .stored = RK512_POLL_FAILED,
       .funktion_after = 3,
       .auftr_stat_after = 0},
      {.name = "poll data, server holds lock at step 3",
       .funktion = 3,
       .schritt = 3,
       .auftr_stat = 3,
       .server_lock = 1,
       .result = RK512_OK,
       .schritt_after = 4,
       .stored = RK512_POLL_DATA,
       .funktion_after = 3,
       .auftr_stat_after = 3},
      {.name = "poll, lock rises before the copy",
       .funktion = 3,
       .schritt = 3,
       .auftr_stat = 3,
       .raise_lock_at = 3,
       .result = RK512_OK,
       .schritt_after = 4,
       .stored = RK512_POLL_DATA,
       .funktion_after = 3,
       .auftr_stat_after = 3},
      {.name = "poll at step 4, lock free",
       .funktion = 3,
       .schritt = 4,
       .auftr_stat = 3,
       .result = RK512_OK,
       .schritt_after = 3,
       .stored = RK512_OK,
       .copied = true,
       .funktion_after = 3,
       .auftr_stat_after = 0,
       .rearmed = true},
      {.name = "poll timeout",
       .funktion = 3,
       .schritt = 3,
       .auftr_stat = 0,
       .timer = Timer::kRunOut,
       .result = RK512_TIMEOUT,
       .schritt_after = -1,
       .stored = RK512_TIMEOUT,
       .funktion_after = 3,
       .auftr_stat_after = 0},
      {.name = "poll at step 2",
       .funktion = 3,
       .schritt = 2,
       .auftr_stat = 3,
       .result = RK512_STEP_ORDER,
       .schritt_after = 3,
       .stored = RK512_OK,
       .funktion_after = 3,
       .auftr_stat_after = 3},
      {.name = "poll at step 6",
       .funktion = 3,
       .schritt = 6,
       .auftr_stat = 3,
       .result = RK512_BAD_FUNKTION,
       .schritt_after = -1,
       .stored = RK512_OK,
       .funktion_after = 0,
       .auftr_stat_after = 3},
      {.name = "poll, data_offset past the data area",
       .funktion = 3,
       .schritt = 3,
       .auftr_stat = 3,
       .data_offset = shm::kDataSize - 8,
       .result = RK512_BUFFER_TOO_SMALL,
       .schritt_after = -1,
       .stored = RK512_BUFFER_TOO_SMALL,
       .funktion_after = 3,
       .auftr_stat_after = 3},
      // no such function
      {.name = "function 7",
       .funktion = 7,
       .schritt = 3,
       .auftr_stat = 1,
       .result = RK512_BAD_FUNKTION,
       .schritt_after = -1,
       .stored = RK512_OK,
       .funktion_after = 0,
       .auftr_stat_after = 1},
  };
  const ScopedLookHook hook(raise_lock_hook);
  // The library looks through its own attach address, not the test's.
  watched_lock = shm::SegmentView(getserver(0)->shm_ptr).block(kBlock).server_lock().address();
  for (const Transition& t : rows) {
    // The block's request code follows the function for write and poll; the rest, including
    // function 7, use the code of a fetch.
    start_job(t.funktion, t.schritt, t.funktion == 2 ? 2 : t.funktion == 3 ? 3 : 1);
    const shm::BlockView b = block();
    b.auftr_stat().store(t.auftr_stat);
    b.server_lock().store(t.server_lock);
    b.dwanz().store(t.dwanz);
    b.data_offset().store(t.data_offset);
    b.data_size().store(t.data_size);
    // Must come after start_job, which arms the long timer, and before the clock moves, so that
    // the 0 ms have run out when the query looks.
    if (t.timer != Timer::kLive) client::timer_set(&entry().timer, 0);
    if (t.timer == Timer::kRunOutUnarmed) entry().timeout_on = 0;
    entry().stat3964 = 1;  // differs from the block's, so the source shows
    entry().stat512 = 2;
    looks_at_lock = 0;
    raise_at_look = t.raise_lock_at;
    // Separates the query's time from the time the timer was set. Without the step a timer left
    // alone would carry the same start as one armed again, and the last checks could not tell them
    // apart.
    ticks_->advance(7);

    Outs o;
    const int r = query(o);
    // Stops the hook from raising the lock once the query is over.
    raise_at_look = 0;
    EXPECT_EQ(r, t.result) << t.name;
    EXPECT_EQ(entry().schritt, t.schritt_after) << t.name;
    EXPECT_EQ(entry().result, t.stored) << t.name;
    EXPECT_EQ(entry().funktion, t.funktion_after) << t.name;
    // The caller gets the function the job had on entry, even where the query then clears it in
    // the entry, as for function 7.
    EXPECT_EQ(o.funktion, t.funktion) << t.name;
    // The block's status bytes have reached the entry and the caller.
    EXPECT_EQ(entry().stat3964, kBlockStat3964) << t.name;
    EXPECT_EQ(entry().stat512, kBlockStat512) << t.name;
    EXPECT_EQ(o.stat3964, kBlockStat3964) << t.name;
    EXPECT_EQ(o.stat512, kBlockStat512) << t.name;
    EXPECT_EQ(t.copied ? copied() : untouched(), true) << t.name;
    // Checked on every row, because a query that returns early with its lock set would keep the
    // server out of the block.
    EXPECT_EQ(b.client_lock().load(), 0) << t.name << ": client_lock left standing";
    EXPECT_EQ(b.auftr_stat().load(), t.auftr_stat_after) << t.name;
    const std::uint8_t code = t.funktion == 2 ? 2 : t.funktion == 3 ? 3 : 1;
    // Both sides of the expectation matter: a block set to 0 too early would let the server reuse
    // a buffer that the client still has to read.
    EXPECT_EQ(b.auftr_art().load(), t.idle_after ? 0 : code) << t.name;
    if (t.lock_looks >= 0) {
      EXPECT_EQ(looks_at_lock, t.lock_looks) << t.name;
    }
    if (t.rearmed) {
      // The timer keeps its start in 32 bits, so the clock is narrowed in the same way before
      // comparing.
      EXPECT_EQ(entry().timer.start_ticks, static_cast<std::int32_t>(ticks_->now())) << t.name;
      EXPECT_EQ(entry().timer.total_ms, kPollTimeoutS * 1000) << t.name;
    } else {
      EXPECT_NE(entry().timer.start_ticks, static_cast<std::int32_t>(ticks_->now())) << t.name;
    }
  }
}

// ---- stored results ---------------------------------------------------------------------

TEST_F(ControlTest, FinishedJobReturnsItsStoredResultAgain) {
  struct Case {
    const char* name;
    std::uint8_t funktion;
    std::int8_t answer;
    int result;
  };
  const Case cases[] = {
      {"write done", 2, 2, RK512_WRITE_DONE},
      {"write failed", 2, -2, RK512_WRITE_FAILED},
      {"fetch done", 1, 1, RK512_FETCH_DONE},
      {"fetch failed", 1, -1, RK512_FETCH_FAILED},
  };
  for (const Case& c : cases) {
    start_job(c.funktion, 3, c.funktion);
    block().auftr_stat().store(c.answer);
    Outs first;
    ASSERT_EQ(query(first), c.result) << c.name;
    // The block moves on (a new answer, other status bytes, the buffer
    // changed); a finished job does not look at it any more.
    for (auto& w : dst_) w = kGuard;
    block().auftr_stat().store(0);
    block().stat3964().store(0);
    block().stat512().store(0);
    // The finished fetch has set this to 0. Putting the code back makes a second release by the
    // repeated queries visible.
    block().auftr_art().store(c.funktion);
    // Two repeats, so that a result handed out again once and then dropped would also fail.
    for (int n = 0; n < 2; ++n) {
      Outs again;
      EXPECT_EQ(query(again), c.result) << c.name << " query " << n;
      EXPECT_EQ(again.funktion, c.funktion) << c.name;
      EXPECT_EQ(again.stat3964, kBlockStat3964) << c.name;
      EXPECT_EQ(again.stat512, kBlockStat512) << c.name;
      EXPECT_TRUE(untouched()) << c.name << ": copied again";
      EXPECT_EQ(block().auftr_art().load(), c.funktion) << c.name;
    }
  }
}

TEST_F(ControlTest, TimeoutIsReturnedAgainAndAgain) {
  start_job(1, 3, 1);
  client::timer_set(&entry().timer, 1000);
  Outs o;
  // One tick is 10 ms, so 99 ticks are 990 ms of the 1000 ms; the next tick reaches the deadline
  // exactly, and that already counts as run out.
  ticks_->advance(99);
  EXPECT_EQ(query(o), RK512_OK) << "10 ms before the deadline";
  ticks_->advance(1);
  EXPECT_EQ(query(o), RK512_TIMEOUT) << "at the deadline";
  // The answer comes too late. The job left its step at the timeout, so neither the code nor the
  // words may reach the caller any more.
  block().auftr_stat().store(1);
  EXPECT_EQ(query(o), RK512_TIMEOUT) << "an answer after the timeout";
  EXPECT_TRUE(untouched());
}

TEST_F(ControlTest, ShutdownSeenOnceIsReturnedAgain) {
  // A running write stays at its step through the shutdown and goes on after.
  start_job(2, 3, 2);
  Outs o;
  seg_.view().server_stat().store(shm::kShutdown);
  EXPECT_EQ(query(o), RK512_SHUTDOWN);
  EXPECT_EQ(entry().schritt, 3);
  seg_.view().server_stat().store(0);
  block().auftr_stat().store(2);
  EXPECT_EQ(query(o), RK512_WRITE_DONE) << "the running job is taken up again";

  // A finished job that met the shutdown keeps reporting it afterwards.
  seg_.view().server_stat().store(shm::kShutdown);
  // The server state is checked before the stored result is returned, and the refusal is written
  // over that result. RK512_WRITE_DONE is therefore gone for good, as there is no running step
  // left that could store it again.
  EXPECT_EQ(query(o), RK512_SHUTDOWN);
  seg_.view().server_stat().store(0);
  // A refusal leaves this byte alone, so seeing 2 afterwards shows that the last answer came from
  // the entry and not from another refusal.
  o.funktion = kUntouched;
  EXPECT_EQ(query(o), RK512_SHUTDOWN) << "after the shutdown is over";
  EXPECT_EQ(o.funktion, 2);
  EXPECT_EQ(entry().schritt, -1);
}

TEST_F(ControlTest, StepErrorsKeepTheResultStoredBefore) {
  // Step 9 does not exist. The first query reports it and ends the job, and the second finds no
  // running step and returns the RK512_OK that start_job stored.
  start_job(1, 9, 1);
  Outs o;
  EXPECT_EQ(query(o), RK512_STEP_ORDER);
  EXPECT_EQ(query(o), RK512_OK) << "no job runs; the hand-over's result comes back";
  start_job(9, 3, 1);
  EXPECT_EQ(query(o), RK512_BAD_FUNKTION);
  o.funktion = kUntouched;
  EXPECT_EQ(query(o), RK512_OK);
  // The wrong function was cleared by the query before, which had still reported the error.
  EXPECT_EQ(o.funktion, 0);
}

TEST_F(ControlTest, PollDeliversEverySetAndTimesOutAfterTheLast) {
  start_job(3, 3, 3);
  std::uint16_t* words = block_words(seg_, kOffset);
  Outs o;
  for (int set = 0; set < 3; ++set) {
    words[0] = static_cast<std::uint16_t>(0x500 + set);
    block().auftr_stat().store(3);
    // Three sets take 12 s in all, more than one timeout. The later ones arrive in time only
    // because each delivery arms the 5 s timer again.
    ticks_->advance(400);  // 4 s between sets, within the 5 s timeout
    EXPECT_EQ(query(o), RK512_POLL_DATA) << "set " << set;
    EXPECT_EQ(dst_[0], 0x500 + set) << "set " << set;
    // The delivery has set auftr_stat back to 0, so this query finds nothing new and must not hand
    // out the same set twice.
    EXPECT_EQ(query(o), RK512_OK) << "between sets " << set;
  }
  block().auftr_stat().store(-3);
  EXPECT_EQ(query(o), RK512_POLL_FAILED) << "an error does not re-arm the timer";
  // 499 ticks are 4.99 s after the last set, and one more makes 5 s. Had the error armed the timer
  // again the outcome here would be the same, as no time passed between the two.
  ticks_->advance(499);
  EXPECT_EQ(query(o), RK512_OK);
  ticks_->advance(1);
  EXPECT_EQ(query(o), RK512_TIMEOUT) << "5 s after the last set";
}

// ---- across processes ----------------------------------------------------------------------

// A stand-in server that answers a started fetch holding its lock for a while
// around the answer; the client follows with queries and gets the words once.
TEST_F(ControlTest, StartedFetchAgainstStandIn) {
  // Goes before start_job, so that the timer is set on the real clock the queries will read.
  ticks_.reset();
  start_job(1, 3, 1);
  const shm::BlockView b = block();
  std::uint16_t* words = block_words(seg_, kOffset);
  StandIn server([&] {
    sleep_ms(100);
    // The lock goes up before the words change and stays up past the answer. The client thus sees
    // a finished fetch that it may not copy yet and has to wait at step 4.
    b.server_lock().store(1);
    for (int w = 0; w < kWords; ++w) words[w] = static_cast<std::uint16_t>(0x700 + w);
    b.auftr_stat().store(1);
    sleep_ms(300);
    b.server_lock().store(0);
    // The client sets auftr_art back to 0 once it has the words.
    EXPECT_TRUE(wait_until([&] { return b.auftr_art().load() == 0; }, 10000));
  });
  Outs o;
  // Loops end at the first nonzero result. The cap of 1000 queries with naps of 10 ms keeps a
  // fetch that never finishes from hanging the test.
  int r = 0, queries = 0;
  while ((r = query(o, 10)) == 0 && queries < 1000) ++queries;
  EXPECT_EQ(r, RK512_FETCH_DONE);
  // About 400 ms pass before the words are free, which is room for some 40 naps of 10 ms. Asking
  // for 30 allows for naps that run long.
  EXPECT_GE(queries, 30) << "the lock was held for 300 ms";
  EXPECT_EQ(o.funktion, 1);
  for (int w = 0; w < kWords; ++w) EXPECT_EQ(dst_[w], 0x700 + w) << "word " << w;
  EXPECT_EQ(dst_[kWords], kGuard);
  // Checks made in the other process reach this test only through its exit status.
  EXPECT_EQ(server.wait(), 0);
}

// A stand-in server that delivers poll sets, each only once the client has
// cleared the last one.
TEST_F(ControlTest, PollAgainstStandIn) {
  ticks_.reset();
  start_job(3, 3, 3);
  const shm::BlockView b = block();
  std::uint16_t* words = block_words(seg_, kOffset);
  constexpr int kSets = 4;
  StandIn server([&] {
    for (int set = 0; set < kSets; ++set) {
      ASSERT_TRUE(wait_until([&] { return b.auftr_stat().load() == 0; }, 10000)) << set;
      // The lock is raised first and the client's lock looked at second. In the reverse order the
      // client could start its copy between the look and the raise, and the words would change
      // under it.
      b.server_lock().store(1);
      if (b.client_lock().load() != 0) {
        b.server_lock().store(0);
        // Cancels the loop's own increment, so the same set is tried again; for the first set the
        // counter passes through -1.
        --set;
        continue;
      }
      // With ten words per set and steps of 16 no value occurs in two sets, so a word left over
      // from the set before is noticed.
      for (int w = 0; w < kWords; ++w) words[w] = static_cast<std::uint16_t>(set * 16 + w);
      // Stored after the words and before the lock is dropped, so a client that sees the answer
      // and a free lock finds the whole set.
      b.auftr_stat().store(3);
      b.server_lock().store(0);
      sleep_ms(50);
    }
  });
  Outs o;
  for (int set = 0; set < kSets; ++set) {
    int r = 0, queries = 0;
    while ((r = query(o, 10)) == 0 && queries < 1000) ++queries;
    ASSERT_EQ(r, RK512_POLL_DATA) << "set " << set;
    for (int w = 0; w < kWords; ++w) EXPECT_EQ(dst_[w], set * 16 + w) << "set " << set;
    // Unlike a fetch, a poll stays at step 3 after a delivery, ready for the next set.
    EXPECT_EQ(entry().schritt, 3);
  }
  EXPECT_EQ(server.wait(), 0);
}

}  // namespace
}  // namespace rk512::test
