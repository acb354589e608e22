// The 3964R engine on a fake clock: every state against every kind of event,
// the timers bracketed from both sides, attempt limits as the partner counts
// them, initialisation conflicts, DLE doubling and the block check vectors.
// Expected wire bytes are written out as they appear on the line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine_3964r.h"
#include "line_test_support.h"

namespace {

using rk512::line::Action;
using rk512::line::Engine3964r;
using rk512::line::EngineSettings;
using rk512::line::EngineState;
using rk512::line::LineCause;
using rk512::line::LineChar;
using rk512::line::Priority;
using rk512::line::Procedure;
using rk512::line::TimerId;
using rk512::test::Bytes;
using rk512::test::EngineHarness;
using rk512::test::hex;
using Kind = Action::Kind;

// The four control characters this test feeds or expects. STX bids for the line, DLE ETX ends a
// block, and DLE or NAK answers a bid or a block. A DLE that is data goes out twice.
constexpr std::uint8_t STX = 0x02, ETX = 0x03, DLE = 0x10, NAK = 0x15;

// One expected engine result. The cause defaults to kNone, so a success row can be written as
// {Kind::kDelivered} while a failure names its cause.
struct Outcome {
  Kind kind;
  LineCause cause = LineCause::kNone;
};

// Flattens results into one line for failure messages. The kind is shown as its number and the
// cause as text, so a wrong count can be read without a debugger.
std::string describe(const std::vector<Action>& results) {
  std::string text;
  for (const Action& a : results) {
    text += "[kind " + std::to_string(static_cast<int>(a.kind)) + " cause " +
            rk512::line::cause_text(a.cause) + "]";
  }
  return text;
}

// Compares kind and cause only. Payload bytes, attempt counts and the final flag are checked
// separately by the tests that care about them.
void expect_results(const std::vector<Action>& got, const std::vector<Outcome>& want) {
  // The sizes must agree before the loop may index got[i]. ASSERT returns from this helper only;
  // the calling test is marked as failed but runs on.
  ASSERT_EQ(got.size(), want.size()) << describe(got);
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].kind, want[i].kind) << "result " << i << ": " << describe(got);
    EXPECT_EQ(got[i].cause, want[i].cause) << "result " << i << ": " << describe(got);
  }
}

// Brings a fresh engine into a state by the partner's and the owner's
// doings; the payload of our own block is 01 02, of the partner's block 01.
void enter(EngineHarness& h, EngineState state) {
  switch (state) {
    case EngineState::kIdle:
      break;
    case EngineState::kIdleGarbage:
      // 0x41 is none of the control characters, so in idle it counts as garbage and starts the
      // quiet wait.
      h.feed({0x41});
      break;
    case EngineState::kBufferWait:
      // The buffer must be marked busy before the STX arrives. The other way round the engine
      // would answer DLE and be in kReceiving.
      h.engine.set_receive_ready(false);
      h.feed({STX});
      break;
    case EngineState::kSendWaitStxAck:
      h.send({0x01, 0x02});
      break;
    case EngineState::kSendWaitEndAck:
      h.send({0x01, 0x02});
      h.feed({DLE});
      break;
    case EngineState::kSendRecover:
      h.send({0x01, 0x02});
      // An unexpected byte while waiting for the answer to STX does not fail the block at once.
      // The engine waits for a quiet line and then retries.
      h.feed({0x41});
      break;
    case EngineState::kReceiving:
      h.feed({STX, 0x01});
      break;
    case EngineState::kReceivingDle:
      h.feed({STX, 0x01, DLE});
      break;
    case EngineState::kReceivingBcc:
      h.feed({STX, 0x01, DLE, ETX});
      break;
    case EngineState::kAwaitAccept:
      // 0x12 is the right BCC: 01 xor 10 xor 03 = 12. Nothing accepts the block here, so the
      // engine stays waiting for its owner's verdict.
      h.feed({STX, 0x01, DLE, ETX, 0x12});
      break;
    case EngineState::kWaitRepeat:
      h.feed({STX, 0x01, DLE, ETX, 0x00});  // wrong BCC: refused
      break;
  }
  // A row means nothing if the start state was not reached. The ASSERT leaves this helper before
  // the two drains below, not the test that called it.
  ASSERT_EQ(h.engine.state(), state) << rk512::line::state_name(state);
  // Bytes and results from the set-up are thrown away, so that what a test reads next was caused
  // by its own event alone.
  h.take_wire();
  h.take_results();
}

// The kinds of input the state table is crossed with. kOther stands for a byte that is no control
// character; a new entry needs a case in event_name and in deliver, and a row for each state.
enum class Event { kStx, kDle, kNak, kOther, kTimer, kParity, kBreak };

const char* event_name(Event e) {
  switch (e) {
    case Event::kStx:
      return "STX";
    case Event::kDle:
      return "DLE";
    case Event::kNak:
      return "NAK";
    case Event::kOther:
      return "other byte";
    case Event::kTimer:
      return "timer expiry";
    case Event::kParity:
      return "parity error";
    case Event::kBreak:
      return "break";
  }
  // Reached only with a value outside the enumerators. The switch has no default, so a compiler
  // that warns about unhandled enumerators can point out a forgotten one.
  return "?";
}

void deliver(EngineHarness& h, Event e) {
  switch (e) {
    case Event::kStx:
      h.feed({STX});
      break;
    case Event::kDle:
      h.feed({DLE});
      break;
    case Event::kNak:
      h.feed({NAK});
      break;
    case Event::kOther:
      h.feed({0x41});
      break;
    case Event::kParity:
      h.feed_char({0x41, rk512::line::kParityError});
      break;
    case Event::kBreak:
      // A break arrives as a zero byte with both the break and the framing flag set. The
      // kReceivingBcc row expects kBreak as the cause, so break must win over framing when both
      // are present.
      h.feed_char({0x00, rk512::line::kBreak | rk512::line::kFramingError});
      break;
    case Event::kTimer:
      // Advancing by exactly the time left reaches the deadline itself, which is enough for the
      // timer to fire; no extra millisecond is needed.
      if (auto left = h.time_left()) {
        h.advance(*left);
      } else {
        // No timer armed: a stale expiry of each id must do nothing.
        for (std::size_t i = 0; i < rk512::line::kTimerCount; ++i)
          h.run(h.engine.on_timer(static_cast<TimerId>(i)));
      }
      break;
  }
}

// Each row gets a fresh engine, is brought into its state by enter, receives one event from
// deliver, and is then judged by three things: bytes written, the state afterwards and the results
// handed to the owner.
TEST(Engine3964r, EveryStateAgainstEveryEvent) {
  using S = EngineState;
  using E = Event;
  // The table holds 11 states times 7 events, 77 rows. The loop runs just what is listed, so a new
  // state or event must be given its rows by hand.
  struct Row {
    S state;
    E event;
    Bytes written;
    S after;
    std::vector<Outcome> results;
  };
  // What goes out once the partner acknowledges our STX: payload, DLE ETX, then the BCC, 01 xor 02
  // xor 10 xor 03 = 10. The BCC equals DLE here and still goes once, since doubling applies to
  // data only.
  const Bytes block = {0x01, 0x02, DLE, ETX, 0x10};  // BCC 0x10 goes as it is
  const std::vector<Outcome> none;
  // clang-format off
  const Row rows[] = {
      {S::kIdle, E::kStx, {DLE}, S::kReceiving, none},
      {S::kIdle, E::kDle, {}, S::kIdleGarbage, none},
      {S::kIdle, E::kNak, {}, S::kIdle, none},
      {S::kIdle, E::kOther, {}, S::kIdleGarbage, none},
      {S::kIdle, E::kTimer, {}, S::kIdle, none},
      {S::kIdle, E::kParity, {}, S::kIdleGarbage, none},
      {S::kIdle, E::kBreak, {}, S::kIdle, none},

      {S::kIdleGarbage, E::kStx, {}, S::kIdleGarbage, none},
      {S::kIdleGarbage, E::kDle, {}, S::kIdleGarbage, none},
      {S::kIdleGarbage, E::kNak, {}, S::kIdleGarbage, none},
      {S::kIdleGarbage, E::kOther, {}, S::kIdleGarbage, none},
      {S::kIdleGarbage, E::kTimer, {NAK}, S::kIdle, none},
      {S::kIdleGarbage, E::kParity, {}, S::kIdleGarbage, none},
      {S::kIdleGarbage, E::kBreak, {}, S::kIdleGarbage, none},

      {S::kBufferWait, E::kStx, {}, S::kBufferWait, none},
      {S::kBufferWait, E::kDle, {}, S::kBufferWait, none},
      {S::kBufferWait, E::kNak, {}, S::kBufferWait, none},
      {S::kBufferWait, E::kOther, {}, S::kBufferWait, none},
      {S::kBufferWait, E::kTimer, {}, S::kBufferWait, none},  // first look: still busy
      {S::kBufferWait, E::kParity, {}, S::kBufferWait, none},
      {S::kBufferWait, E::kBreak, {}, S::kBufferWait, none},

      {S::kSendWaitStxAck, E::kStx, {DLE}, S::kReceiving, none},  // low priority yields
      {S::kSendWaitStxAck, E::kDle, block, S::kSendWaitEndAck, none},
      {S::kSendWaitStxAck, E::kNak, {STX}, S::kSendWaitStxAck, none},
      {S::kSendWaitStxAck, E::kOther, {}, S::kSendRecover, none},
      {S::kSendWaitStxAck, E::kTimer, {NAK, STX}, S::kSendWaitStxAck, none},
      {S::kSendWaitStxAck, E::kParity, {}, S::kSendRecover, none},
      {S::kSendWaitStxAck, E::kBreak, {}, S::kSendRecover, none},

      {S::kSendWaitEndAck, E::kStx, {}, S::kSendRecover, none},
      {S::kSendWaitEndAck, E::kDle, {}, S::kIdle, {{Kind::kDelivered}}},
      {S::kSendWaitEndAck, E::kNak, {STX}, S::kSendWaitStxAck, none},
      {S::kSendWaitEndAck, E::kOther, {}, S::kSendRecover, none},
      {S::kSendWaitEndAck, E::kTimer, {NAK, STX}, S::kSendWaitStxAck, none},
      {S::kSendWaitEndAck, E::kParity, {}, S::kSendRecover, none},
      {S::kSendWaitEndAck, E::kBreak, {}, S::kSendRecover, none},

      {S::kSendRecover, E::kStx, {}, S::kSendRecover, none},
      {S::kSendRecover, E::kDle, {}, S::kSendRecover, none},
      {S::kSendRecover, E::kNak, {}, S::kSendRecover, none},
      {S::kSendRecover, E::kOther, {}, S::kSendRecover, none},
      {S::kSendRecover, E::kTimer, {NAK, STX}, S::kSendWaitStxAck, none},
      {S::kSendRecover, E::kParity, {}, S::kSendRecover, none},
      {S::kSendRecover, E::kBreak, {}, S::kSendRecover, none},

      {S::kReceiving, E::kStx, {}, S::kReceiving, none},  // 0x02 is data inside a block
      {S::kReceiving, E::kDle, {}, S::kReceivingDle, none},
      {S::kReceiving, E::kNak, {}, S::kReceiving, none},
      {S::kReceiving, E::kOther, {}, S::kReceiving, none},
      {S::kReceiving, E::kTimer, {NAK}, S::kWaitRepeat, {{Kind::kReceiveError, LineCause::kCharGap}}},
      {S::kReceiving, E::kParity, {}, S::kReceiving, none},
      {S::kReceiving, E::kBreak, {}, S::kReceiving, none},

      {S::kReceivingDle, E::kStx, {}, S::kReceiving, none},
      {S::kReceivingDle, E::kDle, {}, S::kReceiving, none},
      {S::kReceivingDle, E::kNak, {}, S::kReceiving, none},
      {S::kReceivingDle, E::kOther, {}, S::kReceiving, none},
      {S::kReceivingDle, E::kTimer, {NAK}, S::kWaitRepeat, {{Kind::kReceiveError, LineCause::kCharGap}}},
      {S::kReceivingDle, E::kParity, {}, S::kReceiving, none},
      {S::kReceivingDle, E::kBreak, {}, S::kReceiving, none},

      // The right BCC for 01 DLE ETX is 0x12; none of these is.
      {S::kReceivingBcc, E::kStx, {NAK}, S::kWaitRepeat, {{Kind::kReceiveError, LineCause::kBcc}}},
      {S::kReceivingBcc, E::kDle, {NAK}, S::kWaitRepeat, {{Kind::kReceiveError, LineCause::kBcc}}},
      {S::kReceivingBcc, E::kNak, {NAK}, S::kWaitRepeat, {{Kind::kReceiveError, LineCause::kBcc}}},
      {S::kReceivingBcc, E::kOther, {NAK}, S::kWaitRepeat, {{Kind::kReceiveError, LineCause::kBcc}}},
      {S::kReceivingBcc, E::kTimer, {NAK}, S::kWaitRepeat, {{Kind::kReceiveError, LineCause::kCharGap}}},
      {S::kReceivingBcc, E::kParity, {NAK}, S::kWaitRepeat, {{Kind::kReceiveError, LineCause::kParity}}},
      {S::kReceivingBcc, E::kBreak, {NAK}, S::kWaitRepeat, {{Kind::kReceiveError, LineCause::kBreak}}},

      {S::kAwaitAccept, E::kStx, {}, S::kAwaitAccept, none},
      {S::kAwaitAccept, E::kDle, {}, S::kAwaitAccept, none},
      {S::kAwaitAccept, E::kNak, {}, S::kAwaitAccept, none},
      {S::kAwaitAccept, E::kOther, {}, S::kAwaitAccept, none},
      {S::kAwaitAccept, E::kTimer, {}, S::kAwaitAccept, none},
      {S::kAwaitAccept, E::kParity, {}, S::kAwaitAccept, none},
      {S::kAwaitAccept, E::kBreak, {}, S::kAwaitAccept, none},

      {S::kWaitRepeat, E::kStx, {DLE}, S::kReceiving, none},
      {S::kWaitRepeat, E::kDle, {}, S::kWaitRepeat, none},
      {S::kWaitRepeat, E::kNak, {}, S::kWaitRepeat, none},
      {S::kWaitRepeat, E::kOther, {}, S::kWaitRepeat, none},
      {S::kWaitRepeat, E::kTimer, {}, S::kIdle, {{Kind::kReceiveError, LineCause::kRepeatMissing}}},
      {S::kWaitRepeat, E::kParity, {}, S::kWaitRepeat, none},
      {S::kWaitRepeat, E::kBreak, {}, S::kWaitRepeat, none},
  };
  // clang-format on
  for (const Row& row : rows) {
    // Names the row in every failure below, including those raised inside enter and
    // expect_results.
    SCOPED_TRACE(std::string(rk512::line::state_name(row.state)) + " + " + event_name(row.event));
    EngineHarness h;
    enter(h, row.state);
    deliver(h, row.event);
    // Comparing hex text instead of byte vectors makes a failure show the wire bytes as they are
    // written elsewhere in this file.
    EXPECT_EQ(hex(h.take_wire()), hex(row.written));
    EXPECT_EQ(h.engine.state(), row.after) << rk512::line::state_name(h.engine.state());
    expect_results(h.take_results(), row.results);
  }
}

// Every timer from both sides: 1 ms before it runs out nothing happens, 1 ms
// after it the engine gives up.
TEST(Engine3964r, TimersBracketedFromBothSides) {
  // One timer per row. The arm step must leave the timer with exactly ms to run, since the bracket
  // is counted from the moment arm returns.
  struct Row {
    const char* name;
    EngineSettings settings;
    std::function<void(EngineHarness&)> arm;  // leaves exactly the timer under test armed
    std::int64_t ms;
    // On the sending side an expiry writes NAK and then a new STX, because attempts are left. On
    // the receiving side it writes NAK alone.
    Bytes on_expiry;
  };
  // The plain 3964 row expects 550 ms, so the shorter QVZ is set together with the procedure.
  EngineSettings plain;
  plain.procedure = Procedure::k3964;
  plain.qvz_ms = rk512::line::kQvz3964Ms;
  // These are the default settings. The buffer becomes busy through set_receive_ready(false) in
  // the arm step, not through a setting.
  EngineSettings busy_buffer;
  // ZVZ and QVZ differ from the 220 ms and 2000 ms the default rows expect, so an engine that
  // ignored its settings would fail these rows.
  EngineSettings odd;
  odd.zvz_ms = 100;
  odd.qvz_ms = 333;
  odd.block_wait_ms = 1234;
  // clang-format off
  const Row rows[] = {
      {"QVZ after STX", {}, [](EngineHarness& h) { h.send({0x01}); }, 2000, {NAK, STX}},
      {"QVZ after the end of block", {},
       [](EngineHarness& h) {
         h.send({0x01});
         // The DLE lets the block go out, and QVZ then starts again for the acknowledgement of the
         // block. The full 2000 ms count from here, not from the STX.
         h.feed({DLE});
       },
       2000, {NAK, STX}},
      {"QVZ of plain 3964", plain, [](EngineHarness& h) { h.send({0x01}); }, 550, {NAK, STX}},
      {"QVZ set to 333", odd, [](EngineHarness& h) { h.send({0x01}); }, 333, {NAK, STX}},
      {"ZVZ to the first character", {}, [](EngineHarness& h) { h.feed({STX}); }, 220, {NAK}},
      {"ZVZ between characters", {}, [](EngineHarness& h) { h.feed({STX, 0x01}); }, 220, {NAK}},
      {"ZVZ set to 100", odd, [](EngineHarness& h) { h.feed({STX, 0x01, 0x02}); }, 100, {NAK}},
      {"ZVZ after DLE", {}, [](EngineHarness& h) { h.feed({STX, 0x01, DLE}); }, 220, {NAK}},
      {"ZVZ to the BCC", {}, [](EngineHarness& h) { h.feed({STX, 0x01, DLE, ETX}); }, 220, {NAK}},
      {"quiet wait after garbage in idle", {}, [](EngineHarness& h) { h.feed({0x41}); }, 220, {NAK}},
      {"quiet wait before a retry", {},
       [](EngineHarness& h) {
         h.send({0x01});
         h.feed({0x41});
       },
       220, {NAK, STX}},
      {"busy receive buffer", busy_buffer,
       [](EngineHarness& h) {
         h.engine.set_receive_ready(false);
         h.feed({STX});
         // Looks come every 50 ms, at 50, 100 and so on up to 350. The buffer is still busy at the
         // one due at 400 ms, and the engine then answers the waiting STX with NAK.
         h.advance(350);  // seven looks at the buffer: the eighth decides
       },
       50, {NAK}},
  };
  // clang-format on
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EngineHarness h(row.settings);
    row.arm(h);
    // Drops what arming wrote, such as our STX or the DLE to the partner's, so the early check can
    // demand an empty wire.
    h.take_wire();
    const EngineState before = h.engine.state();
    // With ms = 220 this stops at 219 and the next step at 221. The deadline is crossed once, and
    // the one extra millisecond is too short to run out a timer that the expiry itself armed.
    h.advance(row.ms - 1);
    EXPECT_EQ(hex(h.take_wire()), "") << "1 ms early";
    EXPECT_EQ(h.engine.state(), before);
    h.advance(2);
    EXPECT_EQ(hex(h.take_wire()), hex(row.on_expiry)) << "1 ms late";
  }

  // The block wait: a repeat 1 ms before it ends is taken, 1 ms after it the
  // engine has given up (and the STX is a new exchange).
  for (const std::int64_t at : {std::int64_t{1233}, std::int64_t{1235}}) {
    SCOPED_TRACE("block wait, repeat after " + std::to_string(at) + " ms");
    EngineHarness h(odd);
    // The BCC should be 0x12, so 0x00 gets the block refused and starts the block wait, set to
    // 1234 ms in these settings.
    h.feed({STX, 0x01, DLE, ETX, 0x00});
    // The refusal reports a kBcc error of its own. It is dropped here so that only the outcome of
    // the wait is compared below.
    h.take_results();
    h.advance(at);
    const bool in_time = at < 1234;
    expect_results(h.take_results(), in_time ? std::vector<Outcome>{}
                                             : std::vector<Outcome>{{Kind::kReceiveError,
                                                                     LineCause::kRepeatMissing}});
    // The DLE and NAK of the refused block are still in the captured output and would otherwise
    // stand before the answer to the next STX.
    h.take_wire();
    h.feed({STX});
    // Both cases answer DLE, so this line cannot tell a repeat from a new exchange. The results
    // compared above do that.
    EXPECT_EQ(hex(h.take_wire()), "10");
  }
}

// Each received character restarts ZVZ, and each character in the quiet
// wait restarts it: a slow but steady partner is never cut off.
TEST(Engine3964r, EveryCharacterRestartsTheGap) {
  EngineHarness h;
  h.feed({STX});
  // Takes away the DLE that answered STX, so the empty wire checked at the end proves that no NAK
  // was sent on the way.
  h.take_wire();
  for (std::uint8_t b : Bytes{0x00, 0x00, 0x00, 0x00, DLE, ETX}) {
    // 219 ms is one short of ZVZ. With the gap before the BCC there are seven such pauses, 1533 ms
    // in all, so a timer that was not restarted would have run out long before.
    h.advance(219);
    h.feed({b});
  }
  h.advance(219);
  h.feed({0x13});  // 00 00 00 00 DLE ETX: BCC 0x13
  EXPECT_EQ(hex(h.take_wire()), "");
  expect_results(h.take_results(), {{Kind::kReceived}});

  EngineHarness q;
  q.feed({0x41});
  for (int i = 0; i < 5; ++i) {
    // Five pauses of 219 ms add up to 1095 ms without a NAK. Only the 221 ms of silence that
    // follow end the quiet wait.
    q.advance(219);
    q.feed({0x42});
  }
  EXPECT_EQ(hex(q.take_wire()), "");
  q.advance(221);
  EXPECT_EQ(hex(q.take_wire()), "15");
}

// A partner written from the procedure's description, not from our engine:
// it reads what the engine wrote and answers STX and end of block by policy.
class ScriptedPartner {
 public:
  // kSilent writes nothing at all, which leaves it to the engine's own timer to end the attempt.
  enum class Answer { kDle, kNak, kSilent };
  // Neither list may be empty, because the last entry is reused once a list runs out. One entry is
  // enough for a partner that always answers alike.
  ScriptedPartner(std::vector<Answer> to_stx, std::vector<Answer> to_end)
      : to_stx_(std::move(to_stx)), to_end_(std::move(to_end)) {}

  int stx_seen = 0;
  int blocks_seen = 0;
  int naks_seen = 0;
  Bytes last_block;  // wire bytes after STX's DLE up to and including the BCC

  // Reads the engine's bytes one at a time in two modes. Outside a block only STX and NAK matter;
  // inside one every byte belongs to the block, so an 0x02 or 0x15 there is data. The mode is kept
  // between calls, so a block may arrive in pieces.
  Bytes answer(const Bytes& wire) {
    Bytes reply;
    for (std::uint8_t b : wire) {
      if (!in_block_) {
        if (b == STX) {
          // The counter is also the index into the policy: the first STX uses entry 0, and the
          // count is one higher afterwards.
          const Answer a = pick(to_stx_, stx_seen++);
          // Only a DLE invites a block. After NAK or silence the partner stays outside and takes
          // the next STX as a new bid.
          if (a == Answer::kDle) {
            in_block_ = true;
            block_.clear();
          }
          put(a, &reply);
        } else if (b == NAK) {
          ++naks_seen;
        }
        continue;
      }
      // Stored before it is interpreted, so last_block keeps doubled DLEs, the DLE ETX and the BCC
      // just as they were on the line.
      block_.push_back(b);
      // Must come before the DLE tests: a BCC of 0x10 would otherwise be taken for the start of a
      // DLE pair and the block would never end. The BCC is not checked here; the test compares
      // last_block instead.
      if (want_bcc_) {
        want_bcc_ = false;
        in_block_ = false;
        last_block = block_;
        put(pick(to_end_, blocks_seen++), &reply);
      } else if (after_dle_) {
        // The second byte of a pair is used up here whatever it is. In 10 10 10 03 the first two
        // are one data byte and the last two end the block; without clearing the flag the pairs
        // would be split wrongly.
        after_dle_ = false;
        if (b == ETX) want_bcc_ = true;
      } else if (b == DLE) {
        after_dle_ = true;
      }
    }
    return reply;
  }

 private:
  static Answer pick(const std::vector<Answer>& list, int i) {
    // Past its end a list repeats its last entry: {kNak, kDle} gives NAK for i = 0 and DLE for 1,
    // 2 and so on.
    return list[std::min<std::size_t>(static_cast<std::size_t>(i), list.size() - 1)];
  }
  static void put(Answer a, Bytes* reply) {
    if (a == Answer::kDle) reply->push_back(DLE);
    if (a == Answer::kNak) reply->push_back(NAK);
  }
  std::vector<Answer> to_stx_, to_end_;
  // after_dle_ and want_bcc_ are only set while in_block_ is true, and both are false again when
  // the BCC has been taken.
  bool in_block_ = false, after_dle_ = false, want_bcc_ = false;
  Bytes block_;
};

// Runs the engine against the partner until our block is delivered or has
// failed; returns that result. Silence lets the armed timer run out.
Action exchange(EngineHarness& h, ScriptedPartner& p, const Bytes& payload) {
  h.send(payload);
  // The bound keeps an engine that retries without end from hanging the test; it ends in the
  // failure below.
  for (int step = 0; step < 1000; ++step) {
    const Bytes reply = p.answer(h.take_wire());
    // An answer is delivered before any time passes, so a partner that replies never runs into a
    // timeout by accident.
    if (!reply.empty()) {
      h.feed(reply);
      continue;
    }
    for (const Action& a : h.take_results()) {
      if (a.kind == Kind::kDelivered || a.kind == Kind::kSendFailed) {
        p.answer(h.take_wire());  // a final NAK
        return a;
      }
    }
    const auto left = h.time_left();
    // With no bytes, no final result and no timer armed, nothing can happen any more, so waiting
    // longer would be pointless.
    if (!left) break;
    h.advance(*left);
  }
  // Marks the test as failed without stopping it. The default Action lets the caller go on to its
  // own checks.
  ADD_FAILURE() << "no result";
  return {};
}

// Counts are taken on the partner's side of the line and then compared with what the engine
// reports in its result, so neither side's bookkeeping is believed alone.
TEST(Engine3964r, AttemptsAsThePartnerCountsThem) {
  using A = ScriptedPartner::Answer;
  struct Row {
    const char* name;
    int setup_attempts, transmission_attempts;
    // When true, the engine writes NAK before the STX that follows a timeout. A silent partner
    // then sees 6 NAKs, five before retries and one at the end; when false it sees just the last
    // one.
    bool nak_before_retry;
    std::vector<A> to_stx, to_end;
    Kind kind;
    LineCause cause;
    // A NAK from the partner is not answered with one before the retry. With six refused STX the
    // partner therefore counts a single NAK, the one that ends the failed send.
    int stx_seen, blocks_seen, naks_seen;
    int last_setup_attempts;  // STX in the last transmission attempt
  };
  // clang-format off
  const Row rows[] = {
      {"partner silent", 6, 6, true, {A::kSilent}, {A::kDle},
       Kind::kSendFailed, LineCause::kSetupNoAck, 6, 0, 6, 6},
      {"partner silent, no NAK between", 6, 6, false, {A::kSilent}, {A::kDle},
       Kind::kSendFailed, LineCause::kSetupNoAck, 6, 0, 1, 6},
      {"partner NAKs every STX", 6, 6, true, {A::kNak}, {A::kDle},
       Kind::kSendFailed, LineCause::kSetupNak, 6, 0, 1, 6},
      {"partner NAKs every block", 6, 6, true, {A::kDle}, {A::kNak},
       Kind::kSendFailed, LineCause::kEndNak, 6, 6, 1, 1},
      {"partner never acknowledges a block", 6, 6, true, {A::kDle}, {A::kSilent},
       Kind::kSendFailed, LineCause::kEndNoAck, 6, 6, 6, 1},
      {"three set-up attempts", 3, 6, true, {A::kNak}, {A::kDle},
       Kind::kSendFailed, LineCause::kSetupNak, 3, 0, 1, 3},
      {"two transmission attempts", 6, 2, true, {A::kDle}, {A::kNak},
       Kind::kSendFailed, LineCause::kEndNak, 2, 2, 1, 1},
      {"one of each", 1, 1, true, {A::kNak}, {A::kDle},
       Kind::kSendFailed, LineCause::kSetupNak, 1, 0, 1, 1},
      {"set-up attempts start afresh per block sent", 3, 2, true,
       {A::kNak, A::kNak, A::kDle, A::kNak, A::kNak, A::kDle}, {A::kNak, A::kDle},
       Kind::kDelivered, LineCause::kNone, 6, 2, 0, 3},
      {"the last attempt's cause decides", 6, 6, true,
       {A::kNak, A::kNak, A::kNak, A::kNak, A::kNak, A::kSilent}, {A::kDle},
       Kind::kSendFailed, LineCause::kSetupNoAck, 6, 0, 1, 6},
      {"five NAKs, then DLE", 6, 6, true, {A::kNak, A::kNak, A::kNak, A::kNak, A::kNak, A::kDle},
       {A::kDle}, Kind::kDelivered, LineCause::kNone, 6, 1, 0, 6},
  };
  // clang-format on
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EngineSettings s;
    s.setup_attempts = row.setup_attempts;
    s.transmission_attempts = row.transmission_attempts;
    s.nak_before_retry = row.nak_before_retry;
    EngineHarness h(s);
    ScriptedPartner p(row.to_stx, row.to_end);
    const Action result = exchange(h, p, {0x00, 0x00, 0x00, 0x00});
    EXPECT_EQ(result.kind, row.kind);
    EXPECT_EQ(result.cause, row.cause) << rk512::line::cause_text(result.cause);
    EXPECT_EQ(p.stx_seen, row.stx_seen);
    EXPECT_EQ(p.blocks_seen, row.blocks_seen);
    EXPECT_EQ(p.naks_seen, row.naks_seen);
    EXPECT_EQ(result.setup_attempts, row.last_setup_attempts);
    // The engine's count is of blocks sent, not of bids: it is 0 when no STX was acknowledged,
    // however many were written.
    EXPECT_EQ(result.transmission_attempts, row.blocks_seen);
    EXPECT_EQ(h.engine.state(), EngineState::kIdle);
    // A timer still running after the result could later write bytes into an idle line.
    EXPECT_FALSE(h.time_left().has_value()) << "no timer left armed";
    // last_block stays empty if no block was ever sent, so it is compared only where the row
    // expects one. The BCC is that of four zero bytes with DLE ETX: 10 xor 03 = 13.
    if (row.blocks_seen > 0) {
      EXPECT_EQ(hex(p.last_block), "00 00 00 00 10 03 13");
    }
  }
}

// The partner's end of the line as another engine of ours, one wire between
// them with no delay and one clock: only for what the two ends decide
// together, since a mistake made on both sides would cancel out here.
struct Side {
  explicit Side(const EngineSettings& s) : h(s) {}
  EngineHarness h;
  // Everything this side's engine reported, in order. pump has to collect it here because it takes
  // the results out of the harness as it goes.
  std::vector<Action> results;
};

// Bytes written while results were handled must not be lost: feed them on.
void pump(Side& a, Side& b, std::int64_t limit_ms) {
  // Two bounds, on rounds and on fake time. The clock of one side is enough for the second, since
  // both are moved by the same amounts.
  for (int i = 0; i < 10000 && a.h.now < limit_ms; ++i) {
    // Both outputs are taken before either is fed on. When the two sides bid at the same moment,
    // each thus gets the other's STX without having seen an answer to its own.
    Bytes from_a = a.h.take_wire();
    Bytes from_b = b.h.take_wire();
    bool handled = false;
    for (Side* s : {&a, &b}) {
      for (Action& r : s->h.take_results()) {
        // Accepting makes the engine write its DLE, and possibly the STX of a block that was
        // waiting. Those bytes are picked up below and appended, so they follow the ones written
        // earlier.
        if (r.kind == Kind::kReceived) s->h.accept();
        s->results.push_back(std::move(r));
        handled = true;
      }
    }
    Bytes more_a = a.h.take_wire();
    Bytes more_b = b.h.take_wire();
    from_a.insert(from_a.end(), more_a.begin(), more_a.end());
    from_b.insert(from_b.end(), more_b.begin(), more_b.end());
    if (!from_a.empty() || !from_b.empty()) {
      b.h.feed(from_a);
      a.h.feed(from_b);
      continue;
    }
    // Handling a result may have changed an engine's state, so another round is run before time is
    // allowed to pass.
    if (handled) continue;
    std::optional<std::int64_t> next;
    for (Side* s : {&a, &b}) {
      // Picks the sooner of the two armed timers. Jumping to the later one would make the other
      // side's timer fire late.
      if (auto left = s->h.time_left()) next = next ? std::min(*next, *left) : *left;
    }
    // Nothing on the wire and no timer on either side: the line is at rest and the exchange is
    // over.
    if (!next) return;
    // Both clocks move by the same amount, even if only one side has a timer due, so that the two
    // engines keep one common time.
    a.h.advance(*next);
    b.h.advance(*next);
  }
}

std::vector<LineCause> send_failures(const std::vector<Action>& results) {
  std::vector<LineCause> c;
  for (const Action& a : results)
    if (a.kind == Kind::kSendFailed) c.push_back(a.cause);
  return c;
}

TEST(Engine3964r, ConflictMatrix) {
  // A low side yields by answering the partner's STX with DLE and receiving first; a high side
  // keeps waiting for its own DLE. With unequal priorities both blocks get through in turn, with
  // equal ones neither does.
  struct Row {
    const char* name;
    Priority ours, theirs;
    bool yielded_attempt_counts;
    // What each side ends with: its own block's fate, and whether it got the
    // other's block.
    bool we_deliver, they_deliver;
  };
  // clang-format off
  const Row rows[] = {
      {"we low, partner high", Priority::kLow, Priority::kHigh, true, true, true},
      {"we high, partner low", Priority::kHigh, Priority::kLow, true, true, true},
      {"both high", Priority::kHigh, Priority::kHigh, true, false, false},
      {"both low", Priority::kLow, Priority::kLow, true, false, false},
      {"both low, yields not counted", Priority::kLow, Priority::kLow, false, false, false},
  };
  // clang-format on
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EngineSettings ours, theirs;
    ours.priority = row.ours;
    theirs.priority = row.theirs;
    ours.yielded_attempt_counts = theirs.yielded_attempt_counts = row.yielded_attempt_counts;
    Side we(ours), they(theirs);
    // Both bid at the same instant.
    we.h.send({0x00, 0x00, 0x00, 0x00});
    they.h.send({0xFF, 0x00, 0x00, 0x00});
    pump(we, they, 120000);
    // pump also stops when the time limit is reached, so this check tells a conflict that was
    // settled from one that went on until then.
    ASSERT_LT(we.h.now, 120000) << "the conflict did not end";
    const auto count = [](const std::vector<Action>& r, Kind k) {
      return std::count_if(r.begin(), r.end(), [k](const Action& a) { return a.kind == k; });
    };
    EXPECT_EQ(count(we.results, Kind::kDelivered), row.we_deliver ? 1 : 0);
    EXPECT_EQ(count(they.results, Kind::kDelivered), row.they_deliver ? 1 : 0);
    // Each delivery is checked at both ends: a block counts as received here exactly when the
    // other side expects to have delivered it.
    EXPECT_EQ(count(we.results, Kind::kReceived), row.they_deliver ? 1 : 0);
    EXPECT_EQ(count(they.results, Kind::kReceived), row.we_deliver ? 1 : 0);
    // In this table both deliver or neither does, so one flag is enough to check the failures of
    // both sides. Comparing whole vectors also demands exactly one failure per side.
    if (!row.we_deliver) {
      EXPECT_EQ(send_failures(we.results), std::vector<LineCause>{LineCause::kConflict});
      EXPECT_EQ(send_failures(they.results), std::vector<LineCause>{LineCause::kConflict});
    }
    EXPECT_EQ(we.h.engine.state(), EngineState::kIdle);
    EXPECT_EQ(they.h.engine.state(), EngineState::kIdle);
  }
}

// The same conflicts against a scripted partner, byte for byte.
TEST(Engine3964r, ConflictBytesAgainstAScriptedPartner) {
  {
    SCOPED_TRACE("we low: answer the partner's STX, receive, then send ours");
    EngineHarness h;
    h.send({0x01, 0x02});
    EXPECT_EQ(hex(h.take_wire()), "02");
    h.feed({STX});  // the partner bid at the same time and keeps waiting
    EXPECT_EQ(hex(h.take_wire()), "10");
    h.feed({0x00, 0x00, 0x00, 0x00, DLE, ETX, 0x13});
    EXPECT_EQ(hex(h.take_wire()), "") << "no DLE before the block is stored";
    const auto results = h.take_results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(hex(results[0].bytes), "00 00 00 00");
    h.accept();
    // Accepting ends the partner's exchange with DLE, and our postponed bid follows at once
    // without a new call to send.
    EXPECT_EQ(hex(h.take_wire()), "10 02");
    h.feed({DLE});
    EXPECT_EQ(hex(h.take_wire()), "01 02 10 03 10");
    h.feed({DLE});
    expect_results(h.take_results(), {{Kind::kDelivered}});
    EXPECT_EQ(h.engine.state(), EngineState::kIdle);
  }
  {
    SCOPED_TRACE("we high: keep waiting for DLE, QVZ runs on");
    EngineSettings s;
    s.priority = Priority::kHigh;
    EngineHarness h(s);
    h.send({0x01, 0x02});
    h.take_wire();
    h.advance(1500);
    h.feed({STX});
    EXPECT_EQ(hex(h.take_wire()), "");
    // 1500 of the 2000 ms have passed. Restarting QVZ on each STX would let a partner that keeps
    // bidding hold the engine in this state for good.
    EXPECT_EQ(h.time_left(), 500) << "the partner's STX does not restart QVZ";
    h.feed({DLE});  // the low partner yields
    EXPECT_EQ(hex(h.take_wire()), "01 02 10 03 10");
    h.feed({DLE});
    expect_results(h.take_results(), {{Kind::kDelivered}});
    h.feed({STX});  // now the partner's own block
    EXPECT_EQ(hex(h.take_wire()), "10");
  }
  {
    SCOPED_TRACE("we high, partner never yields: conflict after the attempts");
    EngineSettings s;
    s.priority = Priority::kHigh;
    EngineHarness h(s);
    h.send({0x01});
    std::string wire = hex(h.take_wire());
    for (int attempt = 0; attempt < 6; ++attempt) {
      h.feed({STX});
      // QVZ is 2000 ms, so each pass crosses one deadline. The next timer starts at the deadline,
      // not at the end of the pass, but six passes drift by only 6 ms and never reach a second
      // one.
      h.advance(2001);
      wire += " " + hex(h.take_wire());
    }
    // Six STX, each followed by a NAK. The last NAK has no STX after it, because the attempts are
    // used up.
    EXPECT_EQ(wire, "02 15 02 15 02 15 02 15 02 15 02 15");
    // The cause is kConflict and not a missing acknowledgement, because the partner's STX was seen
    // during the attempt that timed out.
    expect_results(h.take_results(), {{Kind::kSendFailed, LineCause::kConflict}});
  }
}

TEST(Engine3964r, YieldedAttemptsCountOrNot) {
  // Two NAKs to our STX, then a conflict on the third of three attempts:
  // counted, the block has no attempt left; not counted, a fourth STX goes.
  for (const bool counts : {true, false}) {
    SCOPED_TRACE(counts ? "yields count" : "yields do not count");
    EngineSettings s;
    s.setup_attempts = 3;
    s.yielded_attempt_counts = counts;
    EngineHarness h(s);
    h.send({0x01});
    EXPECT_EQ(hex(h.take_wire()), "02");
    h.feed({NAK});
    EXPECT_EQ(hex(h.take_wire()), "02");
    h.feed({NAK});
    EXPECT_EQ(hex(h.take_wire()), "02");
    h.feed({STX});
    EXPECT_EQ(hex(h.take_wire()), "10");
    h.feed({0x00, 0x00, 0x00, 0x00, DLE, ETX, 0x13});
    // Only the partner's block is reported so far. Whether our own send has failed comes out after
    // the received block has been accepted.
    expect_results(h.take_results(), {{Kind::kReceived}});
    h.accept();
    if (counts) {
      // This DLE acknowledges the partner's block. Our own block then fails without another byte
      // on the line.
      EXPECT_EQ(hex(h.take_wire()), "10");
      expect_results(h.take_results(), {{Kind::kSendFailed, LineCause::kConflict}});
    } else {
      EXPECT_EQ(hex(h.take_wire()), "10 02");
      h.feed({DLE});
      EXPECT_EQ(hex(h.take_wire()), "01 10 03 12");
      h.feed({DLE});
      expect_results(h.take_results(), {{Kind::kDelivered}});
    }
  }
}

// DLE doubling: 0x10 in the header (DB 16, DW 16) and in the data words
// 0x1010 and 0x0210 goes twice on the wire; the BCC counts every byte sent.
TEST(Engine3964r, DleDoublingInHeaderAndData) {
  // 14 bytes, five of them 0x10, so the wire carries 19 data bytes plus DLE, ETX and BCC, 22 in
  // all.
  const Bytes payload = {0x00, 0x00, 0x41, 0x44, 0x10, 0x10, 0x00,
                         0x02, 0xFF, 0xFF, 0x10, 0x10, 0x02, 0x10};
  // Doubled DLEs cancel in the xor. What is left is 41 xor 44 xor 02 xor 02 xor 10 xor 03 = 16.
  // Near the end 10 10 10 03 follows the data 02, so the receiver has to pair DLEs from the left.
  const Bytes wire = {0x00, 0x00, 0x41, 0x44, 0x10, 0x10, 0x10, 0x10, 0x00, 0x02, 0xFF,
                      0xFF, 0x10, 0x10, 0x10, 0x10, 0x02, 0x10, 0x10, 0x10, 0x03, 0x16};
  EngineHarness out;
  out.send(payload);
  out.take_wire();
  out.feed({DLE});
  EXPECT_EQ(hex(out.take_wire()), hex(wire));

  EngineHarness in;
  in.feed({STX});
  in.feed(wire);
  const auto results = in.take_results();
  ASSERT_EQ(results.size(), 1u) << describe(results);
  EXPECT_EQ(results[0].kind, Kind::kReceived);
  EXPECT_EQ(hex(results[0].bytes), hex(payload));
}

// Each vector is used three ways: through block_check alone, as what the engine sends, and as what
// it accepts. A mistake made alike in sending and receiving would still miss the written-out
// value.
TEST(Engine3964r, BlockCheckVectors) {
  struct Row {
    const char* name;
    Bytes payload;
    Bytes wire;  // after the handshake, up to DLE ETX
    std::uint8_t bcc;
  };
  // clang-format off
  const Row rows[] = {
      {"FETCH DB10 DW0 4 words", {0x00, 0x00, 0x45, 0x44, 0x0A, 0x00, 0x00, 0x04, 0xFF, 0xFF},
       {0x00, 0x00, 0x45, 0x44, 0x0A, 0x00, 0x00, 0x04, 0xFF, 0xFF, 0x10, 0x03}, 0x1C},
      {"reaction, no error", {0x00, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x00, 0x00, 0x10, 0x03}, 0x13},
      {"reaction, error 0x32", {0x00, 0x00, 0x00, 0x32}, {0x00, 0x00, 0x00, 0x32, 0x10, 0x03}, 0x21},
      {"continuation reaction", {0xFF, 0x00, 0x00, 0x00}, {0xFF, 0x00, 0x00, 0x00, 0x10, 0x03}, 0xEC},
      {"continuation FETCH", {0xFF, 0x00, 0x45, 0x44}, {0xFF, 0x00, 0x45, 0x44, 0x10, 0x03}, 0xED},
      {"FETCH reply 0x1234 0x0010", {0x00, 0x00, 0x00, 0x00, 0x12, 0x34, 0x00, 0x10},
       {0x00, 0x00, 0x00, 0x00, 0x12, 0x34, 0x00, 0x10, 0x10, 0x10, 0x03}, 0x35},
  };
  // clang-format on
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The check runs over the bytes as sent, with DLE ETX included. For the FETCH row that is 45
    // xor 44 xor 0A xor 04 xor FF xor FF xor 10 xor 03 = 1C.
    EXPECT_EQ(rk512::line::block_check(row.wire), row.bcc);
    Bytes full = row.wire;
    full.push_back(row.bcc);

    EngineHarness out;
    out.send(row.payload);
    out.take_wire();
    out.feed({DLE});
    EXPECT_EQ(hex(out.take_wire()), hex(full));

    EngineHarness in;
    in.feed({STX});
    in.feed(full);
    const auto results = in.take_results();
    ASSERT_EQ(results.size(), 1u) << describe(results);
    EXPECT_EQ(results[0].kind, Kind::kReceived);
    EXPECT_EQ(hex(results[0].bytes), hex(row.payload));
  }

  // The BCC over the data without doubling would be 0x25: refused.
  EngineHarness in;
  // On the wire the data 0x10 goes twice and cancels, which leaves 12 xor 34 xor 10 xor 03 = 35.
  // Counting it once gives 25 instead.
  in.feed({STX, 0x00, 0x00, 0x00, 0x00, 0x12, 0x34, 0x00, 0x10, 0x10, 0x10, 0x03, 0x25});
  // The DLE answers the STX and the NAK refuses the block.
  EXPECT_EQ(hex(in.take_wire()), "10 15");
  expect_results(in.take_results(), {{Kind::kReceiveError, LineCause::kBcc}});
}

TEST(Engine3964r, ReceivedBlocksAndTheirFaults) {
  struct Row {
    const char* name;
    EngineSettings settings;
    std::vector<LineChar> chars;  // after STX
    std::vector<Outcome> results;
    // Empty for a good block as well: its DLE is held back until the owner accepts, which this
    // test never does.
    const char* wire;  // after our DLE to STX
  };
  auto chars = [](const Bytes& bytes) {
    std::vector<LineChar> c;
    for (std::uint8_t b : bytes) c.push_back({b, 0});
    return c;
  };
  EngineSettings plain;
  plain.procedure = Procedure::k3964;
  EngineSettings small;
  // The limit counts payload bytes. The block of five carries its correct BCC, 0x12, so its length
  // is the only reason to refuse it.
  small.max_receive_bytes = 4;
  std::vector<LineChar> with_parity = chars({0x00, 0x00, 0x00, 0x00, DLE, ETX, 0x13});
  // Index 2 is a data byte. The bytes and the BCC stay correct, so the error flag alone must get
  // the block refused.
  with_parity[2].errors = rk512::line::kParityError;
  std::vector<LineChar> with_overrun = with_parity;
  // The copy brings the parity flag along; assigning replaces it, so that each of these blocks
  // carries one kind of error.
  with_overrun[2].errors = rk512::line::kOverrun;
  std::vector<LineChar> with_framing = with_parity;
  with_framing[2].errors = rk512::line::kFramingError;
  // clang-format off
  const Row rows[] = {
      {"correct block", {}, chars({0x00, 0x00, 0x00, 0x00, DLE, ETX, 0x13}), {{Kind::kReceived}}, ""},
      {"BCC 0x10 taken as it is", {}, chars({0x01, 0x02, DLE, ETX, 0x10}), {{Kind::kReceived}}, ""},
      {"plain 3964 ends at DLE ETX", plain, chars({0x00, 0x00, 0x00, 0x00, DLE, ETX}),
       {{Kind::kReceived}}, ""},
      {"DLE sequence error", {}, chars({0x00, DLE, 0x41, 0x00, DLE, ETX, 0x41}),
       {{Kind::kReceiveError, LineCause::kDleSequence}}, "15"},
      {"parity error", {}, with_parity, {{Kind::kReceiveError, LineCause::kParity}}, "15"},
      {"framing error", {}, with_framing, {{Kind::kReceiveError, LineCause::kFraming}}, "15"},
      {"overrun", {}, with_overrun, {{Kind::kReceiveError, LineCause::kOverrun}}, "15"},
      {"four bytes fit", small, chars({0x01, 0x02, 0x03, 0x04, DLE, ETX, 0x17}),
       {{Kind::kReceived}}, ""},
      {"five bytes are too long, not cut", small, chars({0x01, 0x02, 0x03, 0x04, 0x05, DLE, ETX, 0x12}),
       {{Kind::kReceiveError, LineCause::kOverlong}}, "15"},
  };
  // clang-format on
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EngineHarness h(row.settings);
    h.feed({STX});
    EXPECT_EQ(hex(h.take_wire()), "10");
    // Fed one by one because the error flags travel with the character. A fault inside the block
    // is remembered and answered with one NAK at its end, not at the faulty byte.
    for (LineChar c : row.chars) h.feed_char(c);
    EXPECT_EQ(hex(h.take_wire()), row.wire);
    expect_results(h.take_results(), row.results);
  }
}

TEST(Engine3964r, AcknowledgedOnlyOnceStored) {
  EngineHarness h;
  h.feed({STX, 0x00, 0x00, 0x00, 0x00, DLE, ETX, 0x13});
  EXPECT_EQ(hex(h.take_wire()), "10");  // the DLE to STX only
  expect_results(h.take_results(), {{Kind::kReceived}});
  EXPECT_EQ(h.engine.state(), EngineState::kAwaitAccept);
  // No timer runs while the owner stores the block, so the engine itself sets no limit on how long
  // that may take.
  EXPECT_FALSE(h.time_left().has_value());
  // Our own block waits for the exchange to end.
  h.send({0x01});
  EXPECT_EQ(hex(h.take_wire()), "");
  h.accept();
  EXPECT_EQ(hex(h.take_wire()), "10 02");

  // Not stored: NAK, and the repeat is taken.
  EngineHarness r;
  r.feed({STX, 0x00, 0x00, 0x00, 0x00, DLE, ETX, 0x13});
  r.take_wire();
  r.take_results();
  // Refusing puts the engine into the wait for a repeat, just as a wrong BCC does, so the same
  // block can be sent again.
  r.run(r.engine.reject_received());
  EXPECT_EQ(hex(r.take_wire()), "15");
  expect_results(r.take_results(), {{Kind::kReceiveError, LineCause::kNotStored}});
  r.feed({STX, 0x00, 0x00, 0x00, 0x00, DLE, ETX, 0x13});
  expect_results(r.take_results(), {{Kind::kReceived}});
  // Accepting twice sends one DLE.
  r.take_wire();
  r.accept();
  r.accept();
  EXPECT_EQ(hex(r.take_wire()), "10");
}

TEST(Engine3964r, RepeatsAreTakenUpToTheTransmissionAttempts) {
  EngineSettings s;
  // The setting that limits our own sending also limits how many faulty tries of the partner's
  // block are taken.
  s.transmission_attempts = 3;
  EngineHarness h(s);
  // Four zero bytes need the BCC 0x13, so 0x00 is refused each time.
  const Bytes bad = {STX, 0x00, 0x00, 0x00, 0x00, DLE, ETX, 0x00};
  std::vector<bool> finals;
  for (int i = 0; i < 3; ++i) {
    h.feed(bad);
    EXPECT_EQ(hex(h.take_wire()), "10 15");
    // final tells the owner that no repeat will be waited for. It is false for the first two
    // refusals and true for the third.
    for (const Action& a : h.take_results()) finals.push_back(a.final);
  }
  EXPECT_EQ(finals, (std::vector<bool>{false, false, true}));
  // After the third refusal the engine goes straight to idle instead of waiting for a further
  // repeat.
  EXPECT_EQ(h.engine.state(), EngineState::kIdle);
}

TEST(Engine3964r, BusyReceiveBuffer) {
  // Ready again at 120 ms: the next look, at 150 ms, answers DLE.
  EngineHarness h;
  h.engine.set_receive_ready(false);
  h.feed({STX});
  EXPECT_EQ(hex(h.take_wire()), "");
  h.advance(120);
  // The looks at 50 and 100 ms found the buffer busy. Setting it ready writes nothing by itself;
  // the STX is answered at the next look.
  h.engine.set_receive_ready(true);
  h.advance(29);
  EXPECT_EQ(hex(h.take_wire()), "");
  h.advance(1);
  EXPECT_EQ(hex(h.take_wire()), "10");
  EXPECT_EQ(h.engine.state(), EngineState::kReceiving);
}

TEST(Engine3964r, OwnBlockAfterGarbageWaitsForTheNak) {
  EngineHarness h;
  h.feed({0x41});
  // The send is taken but held back, since the quiet wait of 220 ms has to end with its NAK before
  // we may bid.
  h.send({0x01});
  EXPECT_EQ(hex(h.take_wire()), "");
  h.advance(220);
  EXPECT_EQ(hex(h.take_wire()), "15 02");
  EXPECT_EQ(h.engine.state(), EngineState::kSendWaitStxAck);
}

TEST(Engine3964r, OneBlockAtATimeAndLineLoss) {
  EngineHarness h;
  h.send({0x01});
  h.take_wire();
  EXPECT_FALSE(h.engine.can_send());
  h.send({0x02});
  // The second block is turned down at once and is not queued. The owner gets the failure as a
  // result and has to send it again.
  expect_results(h.take_results(), {{Kind::kSendFailed, LineCause::kBusy}});
  EXPECT_EQ(h.engine.state(), EngineState::kSendWaitStxAck) << "the block in flight goes on";
  h.feed({DLE});
  // The payload 01 shows that the refused block did not overwrite the one in flight.
  EXPECT_EQ(hex(h.take_wire()), "01 10 03 12");

  h.run(h.engine.line_lost());
  expect_results(h.take_results(), {{Kind::kSendFailed, LineCause::kLineLost}});
  EXPECT_EQ(h.engine.state(), EngineState::kIdle);
  EXPECT_FALSE(h.time_left().has_value());
  EXPECT_TRUE(h.engine.can_send());
  // The block is given up silently: unlike a timeout, a lost line leads to neither a NAK nor a
  // retry.
  EXPECT_EQ(hex(h.take_wire()), "");
}

}  // namespace
