// The line's session on a fake clock: the engine, the job, the responder
// and the timers together, without a descriptor or a thread. The partner's
// bytes and ours are written out as they go on the line.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "line_session.h"
#include "line_test_support.h"
#include "line_trace.h"
#include "test_support.h"

namespace rk512::test {
namespace {

using line::failed_outcome;
using line::JobOutcome;
using line::JobRequest;
using line::LineCause;
using line::LineSession;
using std::chrono::milliseconds;

constexpr std::uint8_t STX = 0x02, DLE = 0x10, NAK = 0x15;

// What the session told its observer, in order; the telegrams it named
// apart, and the counts an observer keeps.
class RecordingObserver final : public line::LinkObserver {
 public:
  std::vector<std::string> events;
  std::vector<std::string> telegrams;
  int answered = 0, dropped = 0, replaced = 0;
  void line_up(const line::OpenResult&) override { events.push_back("line up"); }
  void line_down(const std::string& reason) override { events.push_back("line down: " + reason); }
  void reopen_failed(const std::string&, std::chrono::milliseconds next) override {
    events.push_back("reopen failed, next in " + std::to_string(next.count()));
  }
  void reaction_dropped(const std::string& telegram) override {
    events.push_back("reaction dropped");
    telegrams.push_back("dropped: " + telegram);
    ++dropped;
  }
  void command_answered(const std::string& telegram, std::uint8_t error) override {
    events.push_back("answered " + std::to_string(error));
    telegrams.push_back("answered: " + telegram);
    ++answered;
  }
  void answer_replaced(const std::string&) override {
    events.push_back("answer replaced");
    ++replaced;
  }
  void job_done(const JobRequest&, const JobOutcome& o, std::chrono::microseconds) override {
    events.push_back("job done " + std::to_string(o.stat3964) + "/" + std::to_string(o.stat512));
  }
};

// The session on a clock that exists only here. Every event is followed by
// what the loop does after it: the output to the wire, the notes to the
// observer, the outcome to the list.
class SessionHarness {
 public:
  explicit SessionHarness(const line::LinkOptions& options, bool open = true)
      : session(options, open, now) {}

  LineSession::Time now = LineSession::Time{} + std::chrono::hours(1);
  LineSession session;
  RecordingObserver observer;
  std::vector<JobOutcome> outcomes;
  line::OpenResult next_open{
      .ok = true, .error = {}, .warnings = {}, .device = "/dev/fake", .speed = {}};

  void feed(const Bytes& bytes) {
    std::vector<line::LineChar> chars;
    for (std::uint8_t b : bytes) chars.push_back({b, line::kNoLineError});
    session.chars_read(chars, now);
    collect();
  }
  bool start(const JobRequest& request) {
    const bool taken = session.start_job(request, now);
    collect();
    return taken;
  }
  void lose(const std::string& reason) {
    session.line_lost(reason, now);
    collect();
  }

  // Moves the clock by ms, firing every deadline that falls within in order.
  void advance(std::int64_t ms) { advance_to(now + milliseconds(ms)); }
  void advance_to(LineSession::Time target) {
    for (;;) {
      const auto next = session.next_deadline();
      if (!next || *next > target) break;
      now = std::max(now, *next);
      session.timers_due(now);
      if (session.reopen_due(now)) session.reopened(next_open, now);
      collect();
    }
    now = target;
  }
  // The time until the next deadline, in whole milliseconds rounded down.
  std::optional<std::int64_t> ms_left() const {
    const auto next = session.next_deadline();
    if (!next) return std::nullopt;
    return std::chrono::duration_cast<milliseconds>(*next - now).count();
  }

  Bytes take_wire() { return std::exchange(wire_, {}); }
  // The next bytes on the wire are exactly these; what follows them stays.
  ::testing::AssertionResult expect(const Bytes& bytes) {
    const std::size_t n = std::min(bytes.size(), wire_.size());
    const Bytes head(wire_.begin(), wire_.begin() + static_cast<long>(n));
    if (head != bytes)
      return ::testing::AssertionFailure() << "wire " << hex(wire_) << ", expected " << hex(bytes);
    wire_.erase(wire_.begin(), wire_.begin() + static_cast<long>(n));
    return ::testing::AssertionSuccess();
  }
  std::optional<JobOutcome> take_outcome() {
    if (outcomes.empty()) return std::nullopt;
    JobOutcome o = outcomes.front();
    outcomes.erase(outcomes.begin());
    return o;
  }

  int discards = 0;  // drops of the queued output asked for

 private:
  void collect() {
    // The loop's order: the drop first (what the test has not taken off
    // the wire counts as still queued), then the new output.
    if (session.take_discard()) {
      ++discards;
      wire_.clear();
    }
    const Bytes out = session.take_output();
    wire_.insert(wire_.end(), out.begin(), out.end());
    for (const auto& note : session.take_notes()) note(observer);
    if (auto o = session.take_outcome()) outcomes.push_back(*o);
  }
  Bytes wire_;
};

line::LinkOptions default_options() {
  line::LinkOptions o;
  o.reaction_ms = 1000;
  return o;
}

JobRequest fetch(std::uint16_t dbnr, int words = 1) {
  JobRequest r;
  r.kind = rk512::JobKind::kFetch;
  r.address.dbnr = dbnr;
  r.address.dwanz = words;
  return r;
}

JobRequest write_one(std::uint16_t dbnr, std::uint16_t word) {
  JobRequest r;
  r.kind = rk512::JobKind::kWrite;
  r.address.dbnr = dbnr;
  r.address.dwanz = 1;
  r.words = {word};
  return r;
}

// Telegrams as they go on the line (3964R, framed, with BCC).
const Bytes kFetchDb12 = {0x00, 0x00, 0x45, 0x44, 0x0C, 0x00, 0x00,
                          0x01, 0xFF, 0xFF, 0x10, 0x03, 0x1F};
const Bytes kFetchDb13 = {0x00, 0x00, 0x45, 0x44, 0x0D, 0x00, 0x00,
                          0x01, 0xFF, 0xFF, 0x10, 0x03, 0x1E};
const Bytes kReaction1111 = {0x00, 0x00, 0x00, 0x00, 0x11, 0x11, 0x10, 0x03, 0x13};
const Bytes kReaction2222 = {0x00, 0x00, 0x00, 0x00, 0x22, 0x22, 0x10, 0x03, 0x13};
// The controller's own SEND of one word to DB5, and our answer 0x14.
const Bytes kOwnSendDb5 = {0x00, 0x00, 0x41, 0x44, 0x05, 0x00, 0x00, 0x01,
                           0xFF, 0xFF, 0x00, 0x2A, 0x10, 0x03, 0x38};
const Bytes kAnswer14 = {0x00, 0x00, 0x00, 0x14, 0x10, 0x03, 0x07};
// SEND DB20 DW0 0x1234 and SEND DB21 DW0 0x5678; the reactions 0x00 and 0x14.
const Bytes kSendDb20 = {0x00, 0x00, 0x41, 0x44, 0x14, 0x00, 0x00, 0x01,
                         0xFF, 0xFF, 0x12, 0x34, 0x10, 0x03, 0x25};
const Bytes kSendDb21 = {0x00, 0x00, 0x41, 0x44, 0x15, 0x00, 0x00, 0x01,
                         0xFF, 0xFF, 0x56, 0x78, 0x10, 0x03, 0x2C};
const Bytes kReactionOk = {0x00, 0x00, 0x00, 0x00, 0x10, 0x03, 0x13};
const Bytes kReaction14 = kAnswer14;

// Our block goes out and the partner acknowledges both handshakes.
void deliver_ours(SessionHarness& h, const Bytes& wire) {
  EXPECT_TRUE(h.expect({STX}));
  h.feed({DLE});
  EXPECT_TRUE(h.expect(wire));
  h.feed({DLE});
}

// The partner's block, taken and acknowledged.
void partner_sends(SessionHarness& h, const Bytes& wire) {
  h.feed({STX});
  EXPECT_TRUE(h.expect({DLE}));
  h.feed(wire);
  EXPECT_TRUE(h.expect({DLE}));
}

// ---- the session's own paths ------------------------------------------------------

// A job and a telegram of the controller's own on the line at once: the
// controller's SEND comes while the job waits for its reaction; it is
// answered with 0x14 after the exchange, never handed to the job, and the
// job's reaction still reaches the job.
TEST(LineSession, AJobAndTheControllersOwnTelegramInterleaved) {
  SessionHarness h(default_options());
  ASSERT_TRUE(h.start(fetch(12)));
  deliver_ours(h, kFetchDb12);
  partner_sends(h, kOwnSendDb5);
  EXPECT_FALSE(h.start(fetch(13))) << "a second job was taken while one is under way";
  // Our answer goes as a block of its own, set up with STX.
  deliver_ours(h, kAnswer14);
  EXPECT_FALSE(h.take_outcome());
  partner_sends(h, kReaction1111);
  const auto outcome = h.take_outcome();
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->ok());
  EXPECT_EQ(outcome->words, (std::vector<std::uint16_t>{0x1111}));
  EXPECT_EQ(h.observer.answered, 1);
  EXPECT_EQ(h.observer.events, (std::vector<std::string>{"answered 20", "job done 0/0"}));
  EXPECT_TRUE(h.take_wire().empty());
}

// A block of the controller is read once: the trace and the observer (for
// the log) name it alike, the trace marking a reaction that is dropped.
TEST(LineSession, TheControllersBlocksAreNamedAlikeInTheTraceAndTheLog) {
  TempDir dir;
  line::LineTrace trace;
  line::LineTrace::Options trace_options;
  trace_options.level = line::LineTrace::kLevelTelegrams;
  std::string error;
  ASSERT_TRUE(trace.open(dir.file("trace"), trace_options, &error)) << error;
  line::LinkOptions options = default_options();
  options.trace = &trace;
  SessionHarness h(options);
  partner_sends(h, kOwnSendDb5);
  deliver_ours(h, kAnswer14);
  partner_sends(h, kReactionOk);
  EXPECT_EQ(h.observer.telegrams,
            (std::vector<std::string>{"answered: SEND DB5 DW0 1 word + 2 bytes",
                                      "dropped: reaction 0x00"}));
  trace.close();
  const std::string lines = read_file(dir.file("trace"));
  for (const char* line : {"<= SEND DB5 DW0 1 word + 2 bytes\n", "=> reaction 0x14\n",
                           "<= reaction 0x00 (nobody waits for it: dropped)\n"})
    EXPECT_NE(lines.find(line), std::string::npos) << line << " in\n" << lines;
}

// Lost, reopened with a back-off that doubles up to its most, and up
// again: jobs while it is down fail at once with 17; the job on the line
// when it goes fails with 16. Each reopen bracketed by a millisecond.
TEST(LineSession, TheLineIsLostAndReopenedWithABackOff) {
  line::LinkOptions options = default_options();
  options.reopen_first = milliseconds(100);
  options.reopen_most = milliseconds(300);
  SessionHarness h(options);
  ASSERT_TRUE(h.start(fetch(12)));
  EXPECT_TRUE(h.expect({STX}));
  h.lose("hang-up");
  ASSERT_TRUE(h.session.job_active() == false);
  EXPECT_EQ(h.take_outcome().value_or(JobOutcome{}).stat3964, 16);
  EXPECT_FALSE(h.session.open());

  ASSERT_TRUE(h.start(fetch(12)));
  EXPECT_EQ(h.take_outcome().value_or(JobOutcome{}).stat3964, 17);
  EXPECT_TRUE(h.take_wire().empty());

  h.next_open.ok = false;
  h.next_open.error = "no such device";
  for (const std::int64_t wait : {100, 200, 300, 300}) {
    SCOPED_TRACE("wait " + std::to_string(wait));
    h.advance(wait - 1);
    EXPECT_FALSE(h.session.reopen_due(h.now));
    h.advance(1);
  }
  EXPECT_FALSE(h.session.open());
  h.next_open.ok = true;
  h.advance(299);
  EXPECT_FALSE(h.session.open());
  h.advance(1);
  EXPECT_TRUE(h.session.open());
  EXPECT_EQ(h.observer.events,
            (std::vector<std::string>{"job done 16/0", "line down: hang-up", "job done 17/0",
                                      "reopen failed, next in 200", "reopen failed, next in 300",
                                      "reopen failed, next in 300", "reopen failed, next in 300",
                                      "line up"}));
  ASSERT_TRUE(h.start(fetch(13)));
  deliver_ours(h, kFetchDb13);
  partner_sends(h, kReaction2222);
  EXPECT_TRUE(h.take_outcome().value_or(failed_outcome(LineCause::kBusy)).ok());
}

// cancel() abandons the job on the line at once and fails every later one.
TEST(LineSession, CancelAbandonsTheJobAndRefusesTheNext) {
  SessionHarness h(default_options());
  ASSERT_TRUE(h.start(fetch(12)));
  deliver_ours(h, kFetchDb12);
  h.session.cancel(h.now);
  EXPECT_EQ(h.session.take_outcome().value_or(JobOutcome{}).stat3964, 16);
  ASSERT_TRUE(h.start(fetch(13)));
  EXPECT_EQ(h.take_outcome().value_or(JobOutcome{}).stat3964, 17);
  EXPECT_TRUE(h.take_wire().empty());
  EXPECT_FALSE(h.session.next_deadline()) << "a timer of the abandoned job is still armed";
}

// ---- a reaction later than the reaction time ----------------------------------------

// The first job's reaction comes late, in one of two timings: while the
// late-reaction guard holds the next job back (where, without the guard,
// the next command would have gone out at once and been acknowledged, and
// the late reaction been taken for its own), or just as the next job's STX
// goes out at the guard's end (its STX meets ours, we yield and take it).
// Either way it is dropped and counted, and the next job gets its own
// reaction: a fetch the other block's words never, a write refused by the
// controller never the previous job's 0x00.
TEST(LineSession, ALateReactionIsNeverTakenForTheNextJob) {
  struct Row {
    const char* name;
    JobRequest first, second;
    Bytes first_wire, late, second_wire, second_reaction;
    bool meets_stx;  // else inside the guard
    std::uint8_t stat512;
    std::vector<std::uint16_t> words;
  };
  const Row rows[] = {
      {"fetch, late reaction inside the guard",
       fetch(12),
       fetch(13),
       kFetchDb12,
       kReaction1111,
       kFetchDb13,
       kReaction2222,
       false,
       0,
       {0x2222}},
      {"fetch, late reaction meets the next STX",
       fetch(12),
       fetch(13),
       kFetchDb12,
       kReaction1111,
       kFetchDb13,
       kReaction2222,
       true,
       0,
       {0x2222}},
      {"write, late reaction inside the guard",
       write_one(20, 0x1234),
       write_one(21, 0x5678),
       kSendDb20,
       kReactionOk,
       kSendDb21,
       kReaction14,
       false,
       0x14,
       {}},
      {"write, late reaction meets the next STX",
       write_one(20, 0x1234),
       write_one(21, 0x5678),
       kSendDb20,
       kReactionOk,
       kSendDb21,
       kReaction14,
       true,
       0x14,
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    line::LinkOptions options = default_options();
    options.late_reaction_guard_ms = 700;
    SessionHarness h(options);
    ASSERT_TRUE(h.start(row.first));
    deliver_ours(h, row.first_wire);
    h.advance(999);
    EXPECT_FALSE(h.take_outcome()) << "the reaction time ran out early";
    h.advance(1);
    EXPECT_EQ(h.take_outcome().value_or(JobOutcome{}).stat3964, 1);
    ASSERT_TRUE(h.start(row.second));
    if (!row.meets_stx) {
      h.advance(300);
      EXPECT_TRUE(h.take_wire().empty()) << "a command went out inside the guard";
      partner_sends(h, row.late);
      h.advance(400);
      deliver_ours(h, row.second_wire);
    } else {
      h.advance(700);
      EXPECT_TRUE(h.expect({STX}));
      // Its STX meets ours: priority low yields and takes its block.
      partner_sends(h, row.late);
      deliver_ours(h, row.second_wire);
    }
    EXPECT_FALSE(h.take_outcome()) << "the late reaction was taken for the next job";
    partner_sends(h, row.second_reaction);
    const auto second = h.take_outcome();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->stat3964, 0);
    EXPECT_EQ(second->stat512, row.stat512);
    EXPECT_EQ(second->words, row.words);
    EXPECT_EQ(h.observer.dropped, 1);
    EXPECT_TRUE(h.take_wire().empty());
  }
}

// The guard's end bracketed: at guard - 1 ms the next job is still held,
// at guard + 1 ms its STX has gone. The controller's own telegram is
// answered inside the guard all the same. Without a reaction timeout, and
// with the guard off, the next job goes at once.
TEST(LineSession, TheLateReactionGuardHoldsTheNextJobForItsTime) {
  line::LinkOptions options = default_options();
  options.late_reaction_guard_ms = 700;
  SessionHarness h(options);
  ASSERT_TRUE(h.start(fetch(12)));
  deliver_ours(h, kFetchDb12);
  h.advance(1000);
  ASSERT_EQ(h.take_outcome().value_or(JobOutcome{}).stat3964, 1);
  h.advance(100);
  ASSERT_TRUE(h.start(fetch(13)));
  partner_sends(h, kOwnSendDb5);
  deliver_ours(h, kAnswer14);
  h.advance(599);
  EXPECT_TRUE(h.take_wire().empty()) << "the next job went before the guard's end";
  h.advance(2);
  EXPECT_TRUE(h.expect({STX}));
  h.feed({DLE});
  EXPECT_TRUE(h.expect(kFetchDb13));

  // A job that ends with its reaction leaves no guard behind.
  SessionHarness quick(options);
  ASSERT_TRUE(quick.start(fetch(12)));
  deliver_ours(quick, kFetchDb12);
  partner_sends(quick, kReaction1111);
  ASSERT_TRUE(quick.start(fetch(13)));
  EXPECT_TRUE(quick.expect({STX}));

  options.late_reaction_guard_ms = 0;
  SessionHarness off(options);
  ASSERT_TRUE(off.start(fetch(12)));
  deliver_ours(off, kFetchDb12);
  off.advance(1000);
  ASSERT_TRUE(off.start(fetch(13)));
  EXPECT_TRUE(off.expect({STX}));
}

// A reaction of the wrong length may be an older job's: the job ends with
// 14 and the guard holds the next job as after a timeout, so that its own
// reaction, coming after all, is dropped instead of taken for the next one.
TEST(LineSession, AMalformedReactionRaisesTheGuardToo) {
  const Bytes fetch_db12_two = {0x00, 0x00, 0x45, 0x44, 0x0C, 0x00, 0x00,
                                0x02, 0xFF, 0xFF, 0x10, 0x03, 0x1C};
  const Bytes reaction_two = {0x00, 0x00, 0x00, 0x00, 0x11, 0x11, 0x22, 0x22, 0x10, 0x03, 0x13};
  line::LinkOptions options = default_options();
  options.late_reaction_guard_ms = 700;
  SessionHarness h(options);
  ASSERT_TRUE(h.start(fetch(12, 2)));
  deliver_ours(h, fetch_db12_two);
  partner_sends(h, kReaction1111);  // one word for two
  ASSERT_EQ(h.take_outcome().value_or(JobOutcome{}).stat3964, 14);
  ASSERT_TRUE(h.start(fetch(13)));
  h.advance(300);
  EXPECT_TRUE(h.take_wire().empty()) << "a command went out inside the guard";
  partner_sends(h, reaction_two);
  EXPECT_FALSE(h.take_outcome());
  EXPECT_EQ(h.observer.dropped, 1);
  h.advance(399);
  EXPECT_TRUE(h.take_wire().empty()) << "the next job went before the guard's end";
  h.advance(2);
  EXPECT_TRUE(h.expect({STX}));
}

// ---- a line that never goes quiet ---------------------------------------------------

// The partner keeps the line busy, a character every 100 ms (ZVZ is 220):
// garbage in idle, an endless block, a storm of DLE or of STX, garbage
// after our STX. The job's telegram never gets on; at the line wait - 1 ms
// it still waits, at + 1 ms it has failed with 20, and no block of ours
// went out. A handshake under way at the bound is carried out instead: the
// job ends with its own cause.
TEST(LineSession, AJobWaitsForANoisyLineNoLongerThanTheLineWait) {
  struct Row {
    const char* name;
    Bytes before;  // the partner's, before the job starts
    std::uint8_t noise;
    int stat3964;
  };
  const Row rows[] = {
      {"garbage in idle", {0x55}, 0x55, 20},
      {"an endless block", {STX}, 0x41, 20},
      {"a DLE storm", {DLE}, DLE, 20},
      {"an STX storm", {}, STX, 20},
      {"garbage after our STX", {}, 0x55, 20},
      {"no DLE to our STX: the attempts decide", {}, 0, 12},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    line::LinkOptions options = default_options();
    options.line_wait_ms = 1000;
    options.engine.setup_attempts = 1;
    SessionHarness h(options);
    h.feed(row.before);
    if (row.before == Bytes{STX}) {
      EXPECT_TRUE(h.expect({DLE}));
    }
    ASSERT_TRUE(h.start(fetch(12)));
    const bool ours_first = row.before.empty();
    if (ours_first) {
      EXPECT_TRUE(h.expect({STX}));
    }
    for (int t = 50; t < 1000; t += 100) {
      h.advance_to(h.now + milliseconds(t == 50 ? 50 : 100));
      if (row.noise != 0) h.feed({row.noise});
    }
    h.advance(999 - 950);
    EXPECT_FALSE(h.take_outcome()) << "failed before the line wait";
    h.advance(2);
    if (row.stat3964 == 20) {
      EXPECT_EQ(h.take_outcome().value_or(JobOutcome{}).stat3964, 20);
    } else {
      EXPECT_FALSE(h.take_outcome()) << "a handshake under way was cut short";
      h.advance(1100);  // QVZ, 2000 ms from our STX
      EXPECT_EQ(h.take_outcome().value_or(JobOutcome{}).stat3964, row.stat3964);
    }
    const Bytes wire = h.take_wire();
    EXPECT_EQ(std::count(wire.begin(), wire.end(), STX), 0) << hex(wire);
    EXPECT_EQ(std::search(wire.begin(), wire.end(), kFetchDb12.begin(), kFetchDb12.end()),
              wire.end())
        << hex(wire);
  }
}

// The client gives up: a job whose telegram has not gone out (held by a
// noisy line, or by the late-reaction guard) ends at once and never goes
// out; one whose STX is out goes on; one given up before it came is not
// started.
TEST(LineSession, AJobWhoseClientGaveUpIsWithdrawnUntilItIsOnTheLine) {
  line::LinkOptions options = default_options();
  options.line_wait_ms = 0;

  SessionHarness noisy(options);
  noisy.feed({0x55});
  ASSERT_TRUE(noisy.start(fetch(12)));
  noisy.advance(100);
  noisy.feed({0x55});
  noisy.session.withdraw(noisy.now);
  EXPECT_EQ(noisy.session.take_outcome().value_or(JobOutcome{}).stat3964, 21);
  noisy.advance(1000);
  EXPECT_EQ(hex(noisy.take_wire()), hex({NAK})) << "only the NAK after the noise";

  SessionHarness guarded(options);
  ASSERT_TRUE(guarded.start(fetch(12)));
  deliver_ours(guarded, kFetchDb12);
  guarded.advance(1000);
  ASSERT_EQ(guarded.take_outcome().value_or(JobOutcome{}).stat3964, 1);
  ASSERT_TRUE(guarded.start(fetch(13)));
  guarded.session.withdraw(guarded.now);
  EXPECT_EQ(guarded.session.take_outcome().value_or(JobOutcome{}).stat3964, 21);
  guarded.advance(10000);
  EXPECT_TRUE(guarded.take_wire().empty());

  SessionHarness out(options);
  ASSERT_TRUE(out.start(fetch(12)));
  EXPECT_TRUE(out.expect({STX}));
  out.session.withdraw(out.now);
  out.feed({DLE});
  EXPECT_TRUE(out.expect(kFetchDb12));
  out.feed({DLE});
  partner_sends(out, kReaction1111);
  EXPECT_TRUE(out.take_outcome().value_or(JobOutcome{}).ok());

  SessionHarness before(options);
  ASSERT_TRUE(before.session.start_job(fetch(12), before.now, true));
  EXPECT_EQ(before.session.take_outcome().value_or(JobOutcome{}).stat3964, 21);
  EXPECT_TRUE(before.session.take_output().empty());
}

// ---- the controller's own telegrams back to back -------------------------------------

// The controller's FETCH of DB5, a continuation out of nowhere and its
// answer 0x36.
const Bytes kOwnFetchDb5 = {0x00, 0x00, 0x45, 0x44, 0x05, 0x00, 0x00,
                            0x01, 0xFF, 0xFF, 0x10, 0x03, 0x16};
const Bytes kOwnContinuation = {0xFF, 0x00, 0x41, 0x44, 0x00, 0x01, 0x10, 0x03, 0xE8};
const Bytes kAnswer36 = {0xFF, 0x00, 0x00, 0x36, 0x10, 0x03, 0xDA};

// The controller (priority high) wins the line for its next telegram while
// our answer to its last one is still being set up: we yield, take it, and
// bid again.
void partner_overtakes(SessionHarness& h, const Bytes& wire) {
  h.feed({STX});
  EXPECT_TRUE(h.expect({DLE}));
  h.feed(wire);
  EXPECT_TRUE(h.expect({DLE, STX}));
}

// At most one answer waits: a newer telegram of the controller replaces the
// answer to an older one, which never goes out (the one the engine has
// already goes on).
TEST(LineSession, ANewerTelegramOfTheControllerReplacesTheWaitingAnswer) {
  SessionHarness h(default_options());
  partner_sends(h, kOwnSendDb5);
  EXPECT_TRUE(h.expect({STX}));  // our answer to it
  partner_overtakes(h, kOwnContinuation);
  partner_overtakes(h, kOwnFetchDb5);
  h.feed({DLE});
  EXPECT_TRUE(h.expect(kAnswer14));
  h.feed({DLE});
  deliver_ours(h, kAnswer14);  // to the FETCH; the continuation's 0x36 is gone
  EXPECT_TRUE(h.take_wire().empty());
  EXPECT_EQ(h.observer.replaced, 1);
  EXPECT_EQ(h.observer.answered, 2);
  EXPECT_EQ(h.observer.events,
            (std::vector<std::string>{"answered 20", "answer replaced", "answered 20"}));
}

// The job's telegram takes its turn between answers: after an answer it
// goes first, whether it came before or after the answer that waits.
TEST(LineSession, TheJobTakesItsTurnBetweenAnswers) {
  for (const bool job_first : {true, false}) {
    SCOPED_TRACE(job_first ? "job before the waiting answer" : "job after the waiting answer");
    SessionHarness h(default_options());
    partner_sends(h, kOwnSendDb5);
    EXPECT_TRUE(h.expect({STX}));
    if (job_first) {
      ASSERT_TRUE(h.start(fetch(12)));
    }
    partner_overtakes(h, kOwnContinuation);
    if (!job_first) {
      ASSERT_TRUE(h.start(fetch(12)));
    }
    h.feed({DLE});
    EXPECT_TRUE(h.expect(kAnswer14));
    h.feed({DLE});
    deliver_ours(h, kFetchDb12);
    deliver_ours(h, kAnswer36);
    partner_sends(h, kReaction1111);
    EXPECT_TRUE(h.take_outcome().value_or(failed_outcome(LineCause::kBusy)).ok());
    EXPECT_TRUE(h.take_wire().empty());
  }
}

// ---- a NAK while our block goes out -----------------------------------------------------

// At 1200 baud our FETCH (13 characters) takes 119 ms to leave the line. A
// NAK 10 ms into it ends the attempt: what is still queued is to be
// dropped (the transport is told before the repeat's STX is written), and
// QVZ for the repeat runs from the STX, not from the end of the refused
// block. A NAK after the block has left drops nothing.
TEST(LineSession, ANakWhileOurBlockGoesOutDropsItsRest) {
  struct Row {
    const char* name;
    int nak_after_ms;
    bool discard;
  };
  for (const Row& row : {Row{"NAK 10 ms into the block", 10, true},
                         Row{"NAK after the block has left", 130, false}}) {
    SCOPED_TRACE(row.name);
    line::LinkOptions options = default_options();
    options.baud = 1200;
    options.bits_per_character = 11;
    SessionHarness h(options);
    ASSERT_TRUE(h.start(fetch(12)));
    EXPECT_TRUE(h.expect({STX}));
    h.advance(20);
    h.feed({DLE});
    EXPECT_TRUE(h.expect(kFetchDb12));
    EXPECT_FALSE(h.session.take_discard());
    h.advance(row.nak_after_ms);
    h.feed({NAK});
    EXPECT_EQ(h.session.take_discard(), false) << "taken already by the harness";
    EXPECT_EQ(h.discards, row.discard ? 1 : 0);
    EXPECT_TRUE(h.expect({STX})) << "the repeat";
    // QVZ 2000 from when the repeat's STX has left: 9 ms after the NAK.
    EXPECT_EQ(h.ms_left().value_or(-1), 2009);
    EXPECT_EQ(h.take_outcome().has_value(), false);
  }
}

// ---- the controller's SEND and FETCH on blocks of this side --------------------------

namespace own {

// The test's own framing and telegrams, not the line library's: DLE
// doubled, DLE ETX, the BCC over all of it as sent.
Bytes framed(const Bytes& payload) {
  Bytes out;
  for (const std::uint8_t b : payload) {
    out.push_back(b);
    if (b == DLE) out.push_back(DLE);
  }
  out.push_back(DLE);
  out.push_back(0x03);
  std::uint8_t bcc = 0;
  for (const std::uint8_t b : out) bcc ^= b;
  out.push_back(bcc);
  return out;
}

Bytes with_words(Bytes t, const std::vector<std::uint16_t>& words) {
  for (const std::uint16_t w : words) {
    t.push_back(static_cast<std::uint8_t>(w >> 8));
    t.push_back(static_cast<std::uint8_t>(w & 0xFF));
  }
  return t;
}

Bytes command(std::uint8_t letter, std::uint8_t area, std::uint8_t db, std::uint8_t dw, int count,
              const std::vector<std::uint16_t>& words = {}) {
  return framed(with_words({0x00, 0x00, letter, area, db, dw, static_cast<std::uint8_t>(count >> 8),
                            static_cast<std::uint8_t>(count & 0xFF), 0xFF, 0xFF},
                           words));
}
Bytes send(std::uint8_t db, std::uint8_t dw, int count, const std::vector<std::uint16_t>& words) {
  return command('A', 'D', db, dw, count, words);
}
Bytes fetch(std::uint8_t db, std::uint8_t dw, int count) {
  return command('E', 'D', db, dw, count);
}
Bytes send_more(const std::vector<std::uint16_t>& words) {
  return framed(with_words({0xFF, 0x00, 'A', 'D'}, words));
}
const Bytes kFetchMore = framed({0xFF, 0x00, 'E', 'D'});
Bytes reaction(std::uint8_t error, const std::vector<std::uint16_t>& words = {}) {
  return framed(with_words({0x00, 0x00, 0x00, error}, words));
}
Bytes reaction_more(std::uint8_t error, const std::vector<std::uint16_t>& words = {}) {
  return framed(with_words({0xFF, 0x00, 0x00, error}, words));
}

std::vector<std::uint16_t> counting(std::size_t n, std::uint16_t from) {
  std::vector<std::uint16_t> words(n);
  for (std::size_t i = 0; i < n; ++i) words[i] = static_cast<std::uint16_t>(from + i);
  return words;
}
std::vector<std::uint16_t> part(const std::vector<std::uint16_t>& w, std::size_t at,
                                std::size_t n) {
  return {w.begin() + static_cast<long>(at), w.begin() + static_cast<long>(at + n)};
}

// DB200 of 2048 words as this side's one block; it refuses past the end
// with 0x0A and data types other than D and X with 0x0C, and counts how
// often words were stored.
class OneBlock final : public line::OwnTelegramServer {
 public:
  std::vector<std::uint16_t> words = std::vector<std::uint16_t>(2048, 0);
  int stores = 0;

  line::Served check_send(const DataAddress& a) override { return check(a); }
  line::Served serve_send(const DataAddress& a, std::span<const std::uint16_t> w) override {
    line::Served s = check(a);
    if (s.ours && s.error == 0) {
      EXPECT_EQ(w.size(), static_cast<std::size_t>(a.dwanz));
      std::copy(w.begin(), w.end(), words.begin() + a.dwnr);
      ++stores;
    }
    return s;
  }
  line::Served serve_fetch(const DataAddress& a) override {
    line::Served s = check(a);
    if (s.ours && s.error == 0)
      s.words = part(words, static_cast<std::size_t>(a.dwnr), static_cast<std::size_t>(a.dwanz));
    return s;
  }

 private:
  static line::Served check(const DataAddress& a) {
    line::Served s;
    s.ours = true;
    if (a.dwtyp != 'D' && a.dwtyp != 'X')
      s.error = 0x0C;
    else if (a.dbnr != 200)
      s.ours = false;
    else if (a.dwnr + a.dwanz > 2048)
      s.error = 0x0A;
    return s;
  }
};

line::LinkOptions served_by(OneBlock* block) {
  line::LinkOptions o = default_options();
  o.own_server = block;
  o.own_telegram_error = 0x2A;  // the answer for blocks that are not ours
  return o;
}

}  // namespace own

// A SEND of 65 words comes in two telegrams; each is acknowledged, and the
// words are stored at once with the second, not before.
TEST(LineSessionServed, ASendSpanningTwoTelegramsIsStoredOnlyWithItsLast) {
  own::OneBlock block;
  SessionHarness h(own::served_by(&block));
  const auto words = own::counting(65, 0x0100);
  partner_sends(h, own::send(200, 10, 65, own::part(words, 0, 64)));
  deliver_ours(h, own::reaction(0x00));
  EXPECT_EQ(block.stores, 0);
  EXPECT_EQ(block.words[10], 0);
  partner_sends(h, own::send_more(own::part(words, 64, 1)));
  deliver_ours(h, own::reaction_more(0x00));
  EXPECT_EQ(block.stores, 1);
  EXPECT_EQ(own::part(block.words, 10, 65), words);
  EXPECT_TRUE(h.take_wire().empty());
}

// A SEND broken off before its last telegram stores nothing; its late
// continuation gets 0x36. The continuation is awaited for the reaction
// time from our answer, bracketed by a millisecond.
TEST(LineSessionServed, ASendBrokenOffStoresNothing) {
  struct Row {
    const char* name;
    std::function<void(SessionHarness&)> between;
    bool stored;
  };
  const Row rows[] = {
      {"the continuation 1 ms within the reaction time", [](SessionHarness& h) { h.advance(999); },
       true},
      {"the continuation at the reaction time", [](SessionHarness& h) { h.advance(1000); }, false},
      {"the line lost and reopened",
       [](SessionHarness& h) {
         h.lose("test");
         h.advance(1000);
         ASSERT_TRUE(h.session.open());
       },
       false},
      {"the partner's continuation of the wrong kind",
       [](SessionHarness& h) {
         partner_sends(h, own::kFetchMore);
         deliver_ours(h, own::reaction_more(0x36));
       },
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    own::OneBlock block;
    SessionHarness h(own::served_by(&block));
    partner_sends(h, own::send(200, 0, 65, own::counting(64, 1)));
    deliver_ours(h, own::reaction(0x00));
    row.between(h);
    partner_sends(h, own::send_more({0xBEEF}));
    deliver_ours(h, own::reaction_more(row.stored ? 0x00 : 0x36));
    EXPECT_EQ(block.stores, row.stored ? 1 : 0);
    EXPECT_EQ(block.words[64], row.stored ? 0xBEEF : 0);
    EXPECT_TRUE(h.take_wire().empty());
  }
}

// The first telegram decides; a refused one starts nothing, so its
// continuations get 0x36, as does one that comes with no first telegram.
TEST(LineSessionServed, RefusalsAndContinuationsOutOfSequence) {
  struct Row {
    const char* name;
    Bytes first;  // empty: none
    Bytes answer;
    Bytes more;  // a continuation after it, answered 0x36
  };
  const Row rows[] = {
      {"a SEND continuation without a first telegram", {}, {}, own::send_more({1})},
      {"a FETCH continuation without a first telegram", {}, {}, own::kFetchMore},
      {"a SEND past word 2047", own::send(200, 255, 1800, own::counting(64, 0)),
       own::reaction(0x0A), own::send_more({1})},
      {"a FETCH past word 2047", own::fetch(200, 200, 1849), own::reaction(0x0A), own::kFetchMore},
      {"a block that is not ours: the configured number", own::fetch(5, 0, 100),
       own::reaction(0x2A), own::kFetchMore},
      {"a data type other than D and X", own::command('E', 'M', 200, 0, 100), own::reaction(0x0C),
       own::kFetchMore},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    own::OneBlock block;
    SessionHarness h(own::served_by(&block));
    if (!row.first.empty()) {
      partner_sends(h, row.first);
      deliver_ours(h, row.answer);
    }
    partner_sends(h, row.more);
    deliver_ours(h, own::reaction_more(0x36));
    EXPECT_EQ(block.stores, 0);
    EXPECT_TRUE(h.take_wire().empty());
  }
}

// A FETCH of 130 words goes in three telegrams, all from the words as they
// were at its first, whatever changes between.
TEST(LineSessionServed, AFetchWithContinuationsAnswersFromOneSnapshot) {
  own::OneBlock block;
  const auto before = own::counting(130, 0x2000);
  std::copy(before.begin(), before.end(), block.words.begin() + 5);
  SessionHarness h(own::served_by(&block));
  partner_sends(h, own::fetch(200, 5, 130));
  deliver_ours(h, own::reaction(0x00, own::part(before, 0, 64)));
  std::fill(block.words.begin(), block.words.end(), 0xFFFF);  // a client's write meanwhile
  partner_sends(h, own::kFetchMore);
  deliver_ours(h, own::reaction_more(0x00, own::part(before, 64, 64)));
  partner_sends(h, own::kFetchMore);
  deliver_ours(h, own::reaction_more(0x00, own::part(before, 128, 2)));
  // Done: one more continuation is out of sequence.
  partner_sends(h, own::kFetchMore);
  deliver_ours(h, own::reaction_more(0x36));
  EXPECT_TRUE(h.take_wire().empty());
}

// The controller's SEND of 65 words while our own FETCH of 130 words is in
// flight, its telegrams between ours and overtaking ours: each side's
// continuations go to their own, in both priorities.
TEST(LineSessionServed, TheControllersSendBesideOurOwnFetchWithContinuations) {
  for (const line::Priority priority : {line::Priority::kLow, line::Priority::kHigh}) {
    SCOPED_TRACE(priority == line::Priority::kLow ? "priority low" : "priority high");
    own::OneBlock block;
    line::LinkOptions options = own::served_by(&block);
    options.engine.priority = priority;
    SessionHarness h(options);
    const auto ours = own::counting(130, 0x3000);
    const auto theirs = own::counting(65, 0x4000);
    ASSERT_TRUE(h.start(fetch(12, 130)));
    deliver_ours(h, own::fetch(12, 0, 130));
    // Its SEND comes while we wait for the reaction to our first telegram.
    partner_sends(h, own::send(200, 0, 65, own::part(theirs, 0, 64)));
    deliver_ours(h, own::reaction(0x00));
    partner_sends(h, own::reaction(0x00, own::part(ours, 0, 64)));
    EXPECT_TRUE(h.expect({STX}));  // our continuation FETCH bids for the line
    h.feed({STX});                 // and so does its SEND continuation
    if (priority == line::Priority::kLow) {
      // We yield and take its continuation first; the answer waits behind
      // our telegram, which waited longer.
      EXPECT_TRUE(h.expect({DLE}));
      h.feed(own::send_more(own::part(theirs, 64, 1)));
      EXPECT_TRUE(h.expect({DLE}));
      deliver_ours(h, own::kFetchMore);
    } else {
      // We keep our bid; its continuation comes after our block.
      h.feed({DLE});
      EXPECT_TRUE(h.expect(own::kFetchMore));
      h.feed({DLE});
      partner_sends(h, own::send_more(own::part(theirs, 64, 1)));
    }
    EXPECT_EQ(block.stores, 1);
    EXPECT_EQ(own::part(block.words, 0, 65), theirs);
    deliver_ours(h, own::reaction_more(0x00));  // the answer to its last telegram
    partner_sends(h, own::reaction_more(0x00, own::part(ours, 64, 64)));
    deliver_ours(h, own::kFetchMore);
    partner_sends(h, own::reaction_more(0x00, own::part(ours, 128, 2)));
    const auto outcome = h.take_outcome();
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->ok()) << outcome->stat3964 << "/" << outcome->stat512;
    EXPECT_EQ(outcome->words, ours);
    EXPECT_TRUE(h.take_wire().empty());
  }
}

}  // namespace
}  // namespace rk512::test
