// The line's session on a fake clock: the engine, the job, the responder
// and the timers together, without a descriptor or a thread. The partner's
// bytes and ours are written out as they go on the line.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "line_session.h"
#include "line_test_support.h"

namespace rk512::test {
namespace {

using line::failed_outcome;
using line::JobOutcome;
using line::JobRequest;
using line::LineCause;
using line::LineSession;
using std::chrono::milliseconds;

constexpr std::uint8_t STX = 0x02, DLE = 0x10, NAK = 0x15;

// What the session told its observer, in order.
class RecordingObserver final : public line::LinkObserver {
 public:
  std::vector<std::string> events;
  void line_up(const line::OpenResult&) override { events.push_back("line up"); }
  void line_down(const std::string& reason) override { events.push_back("line down: " + reason); }
  void reopen_failed(const std::string&, std::chrono::milliseconds next) override {
    events.push_back("reopen failed, next in " + std::to_string(next.count()));
  }
  void reaction_dropped(const std::string&) override { events.push_back("reaction dropped"); }
  void command_answered(const std::string&, std::uint8_t error) override {
    events.push_back("answered " + std::to_string(error));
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
  line::OpenResult next_open{.ok = true, .error = {}, .warnings = {}, .device = "/dev/fake"};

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

 private:
  void collect() {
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
  r.fetch = true;
  r.dbnr = dbnr;
  r.dwanz = words;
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
  EXPECT_EQ(h.session.commands_answered(), 1u);
  EXPECT_EQ(h.observer.events, (std::vector<std::string>{"answered 20", "job done 0/0"}));
  EXPECT_TRUE(h.take_wire().empty());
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

}  // namespace
}  // namespace rk512::test
