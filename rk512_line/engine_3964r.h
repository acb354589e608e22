// The 3964R line procedure (and plain 3964) as a machine driven by events:
// a character received, a timer expired, a block to send, a received block
// stored. It does no I/O and never looks at a clock; each call returns what
// the owner must do, in order.
//
// Driving it from a poll loop (one thread owns the engine):
//
//   for each character read:   run(engine.on_char(c))
//   when timer id expires:     run(engine.on_timer(id))
//   a block to send:           if (engine.can_send()) run(engine.send_block(bytes))
//   line lost or shut down:    run(engine.line_lost())
//
// where run() goes through the actions front to back:
//   kWrite        write bytes to the line (consecutive writes are merged);
//   kArmTimer     (re)start timer `timer` to expire after `ms` milliseconds.
//                 A timer armed after a write runs from the moment those
//                 bytes have left: at low baud rates the loop starts it when
//                 the output has drained (or adds the transmission time);
//   kCancelTimer  stop timer `timer`;
//   kDelivered    our block was acknowledged by the partner;
//   kSendFailed   our block could not be delivered; `cause` says why (the
//                 cause of the last attempt), the attempt counts how far it got;
//   kReceived     the partner sent a correct block, `bytes` is its payload.
//                 It is NOT acknowledged yet: store it, then call
//                 accept_received() (sends the final DLE) or, if it could not
//                 be stored, reject_received() (sends NAK; the partner
//                 repeats). Do this before feeding the next event: until then
//                 the engine is in kAwaitAccept and drops received characters
//                 (the partner sends nothing while it waits for our answer);
//   kReceiveError the partner's block was refused with NAK for `cause`;
//                 `final` when the engine no longer waits for a repeat.
//
// The engine arms at most one timer at a time and cancels an armed timer
// before it arms another, so one deadline suffices for the loop; an expiry
// of a timer that is not armed (any more) is ignored, so a stale expiry the
// loop could not withdraw in time does no harm.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "line_char.h"
#include "line_status.h"

namespace rk512::line {

// Control characters of the procedure.
inline constexpr std::uint8_t kStx = 0x02;
inline constexpr std::uint8_t kEtx = 0x03;
inline constexpr std::uint8_t kDle = 0x10;
inline constexpr std::uint8_t kNak = 0x15;

enum class Procedure : std::uint8_t {
  k3964R,  // with a block check character after DLE ETX
  k3964,   // without BCC; the acknowledgement delay is 550 ms
};

enum class Priority : std::uint8_t {
  kLow,   // yields in an initialisation conflict
  kHigh,  // keeps waiting for DLE in an initialisation conflict
};

// The acknowledgement delay QVZ that goes with each procedure by default.
inline constexpr std::uint32_t kQvz3964rMs = 2000;
inline constexpr std::uint32_t kQvz3964Ms = 550;

// Plain values; the line settings fill them from the rc-file and options.
struct EngineSettings {
  Procedure procedure = Procedure::k3964R;
  // Character delay: the gap allowed between received characters.
  std::uint32_t zvz_ms = 220;
  // Acknowledgement delay: how long DLE may take after our STX or end of block.
  std::uint32_t qvz_ms = kQvz3964rMs;
  // How long the repeat may take after we refused a block.
  std::uint32_t block_wait_ms = 4000;
  // STX per transmission attempt, the first included.
  int setup_attempts = 6;
  // Whole blocks sent (and, receiving, refused), the first included.
  int transmission_attempts = 6;
  Priority priority = Priority::kLow;
  // How long a busy receive buffer may hold off the partner's STX, and how
  // often it is looked at meanwhile.
  std::uint32_t buffer_wait_ms = 400;
  std::uint32_t buffer_poll_ms = 50;
  // Send NAK before repeating STX after a QVZ expiry; it only puts the
  // partner into idle. Sources differ on it.
  bool nak_before_retry = true;
  // Whether an attempt we gave up in a conflict (low priority, we answered
  // the partner's STX) counts towards setup_attempts. When it does not, at
  // most setup_attempts yields are allowed per block all the same, so that
  // two partners that are both set to low cannot keep yielding for ever.
  bool yielded_attempt_counts = true;
  // Largest payload taken from the partner; a longer block is refused.
  std::size_t max_receive_bytes = 1024;
};

enum class TimerId : std::uint8_t {
  kAck,         // QVZ: DLE awaited after our STX or our end of block
  kCharGap,     // ZVZ: next received character; also the quiet wait before a NAK
  kBlockWait,   // the repeat of a block we refused
  kBufferPoll,  // the next look at a busy receive buffer
};
inline constexpr std::size_t kTimerCount = 4;

enum class EngineState : std::uint8_t {
  kIdle,         // nothing in progress
  kIdleGarbage,  // an unexpected character came in idle: waiting for one ZVZ of quiet, then NAK
  kBufferWait,   // partner's STX came while the receive buffer is busy: looking every poll period
  kSendWaitStxAck,  // our STX is out: waiting for DLE within QVZ
  kSendWaitEndAck,  // our block and DLE ETX (BCC) are out: waiting for DLE within QVZ
  kSendRecover,     // a wrong character came while we sent: waiting for quiet, then NAK and retry
  kReceiving,       // in a partner's block
  kReceivingDle,    // in a partner's block after a DLE
  kReceivingBcc,    // after DLE ETX: waiting for the BCC
  kAwaitAccept,     // a correct block is reported: waiting for the owner to store it
  kWaitRepeat,      // we refused a block: waiting for the partner's STX of the repeat
};

const char* state_name(EngineState state);
// The timer's name as a technician knows it: "QVZ", "ZVZ", "BWZ", "buffer".
const char* timer_name(TimerId id);

struct Action {
  enum class Kind : std::uint8_t {
    kWrite,
    kArmTimer,
    kCancelTimer,
    kDelivered,
    kSendFailed,
    kReceived,
    kReceiveError,
  };
  Kind kind = Kind::kWrite;
  std::vector<std::uint8_t> bytes;     // kWrite: to the line; kReceived: the payload
  TimerId timer = TimerId::kAck;       // kArmTimer, kCancelTimer
  std::uint32_t ms = 0;                // kArmTimer
  LineCause cause = LineCause::kNone;  // kSendFailed, kReceiveError
  int setup_attempts = 0;  // kDelivered, kSendFailed: STX sent in the last transmission attempt
  int transmission_attempts = 0;  // kDelivered, kSendFailed: blocks sent
  bool final = false;             // kReceiveError: no repeat is awaited any more
};
using Actions = std::vector<Action>;

// The bytes after the handshake that carry payload: each 0x10 doubled, then
// DLE ETX and, for 3964R, the BCC over everything before it as sent.
std::vector<std::uint8_t> frame_block(std::span<const std::uint8_t> payload, Procedure procedure);

// XOR of bytes as they go on the wire.
std::uint8_t block_check(std::span<const std::uint8_t> wire_bytes);

class Engine3964r {
 public:
  explicit Engine3964r(const EngineSettings& settings);

  Actions on_char(LineChar c);
  Actions on_timer(TimerId id);

  // Hands over one block to send. Only when can_send(): otherwise the
  // result is a kSendFailed with kBusy and the block in flight is untouched.
  // A block handed over while a partner's block is being received waits
  // until that exchange is over.
  Actions send_block(std::span<const std::uint8_t> payload);
  bool can_send() const { return !tx_.has_value(); }
  // Whether the block handed over has had its first STX sent.
  bool block_started() const { return tx_.has_value() && tx_->started; }
  // Takes back the block handed over, so that nothing more goes out for it,
  // unless the partner is to answer its STX or its end of block now (the
  // attempt limits decide there): false then, and nothing changes. While a
  // block of the partner is under way it goes on; after a wrong character
  // the line is still waited quiet and told NAK. Nothing is written or
  // reported for the block taken back.
  bool drop_block();

  // The owner's answer to kReceived: stored (DLE) or not (NAK).
  Actions accept_received();
  Actions reject_received();

  // Whether a partner's STX may be answered now. When false, the engine
  // looks again every buffer_poll_ms and answers NAK after buffer_wait_ms.
  void set_receive_ready(bool ready) { receive_ready_ = ready; }

  // The line went away (or the owner shuts down): every exchange is dropped,
  // a block of ours fails with kLineLost, the armed timer is cancelled.
  Actions line_lost();

  EngineState state() const { return state_; }
  const EngineSettings& settings() const { return settings_; }

 private:
  struct Outgoing {
    std::vector<std::uint8_t> frame;  // frame_block() of the payload
    int setup_tries = 0;              // STX sent in the current transmission attempt
    int transmission_tries = 0;       // blocks sent
    int yields = 0;                   // attempts given up to the partner's STX
    bool started = false;             // its first STX has gone out
    // The partner bid against this block and the conflict is not resolved
    // yet (by its DLE to our STX, or its block received after we yielded).
    bool conflict = false;
    LineCause last_cause = LineCause::kNone;
  };

  // Events by state.
  void char_in_idle(LineChar c);
  void char_while_sending(LineChar c);
  void char_in_block(LineChar c);
  void timer_expired();

  // Sending.
  void send_stx();
  void setup_failed(LineCause cause, bool nak_sent);
  void transmission_failed(LineCause cause, bool nak_sent);
  void start_recover(LineCause cause);
  void resume_send();
  void fail_send(LineCause cause, bool send_nak);
  void yield_to_partner();

  // Receiving.
  void answer_stx(bool fresh);
  void begin_block();
  void note_rx_error(LineCause cause);
  void end_of_block();
  void refuse_block(LineCause cause);
  void exchange_over();

  // Output.
  void write(std::initializer_list<std::uint8_t> bytes);
  void write(std::span<const std::uint8_t> bytes);
  void arm(TimerId id, std::uint32_t ms);
  void disarm();
  void emit(Action action);

  EngineSettings settings_;
  EngineState state_ = EngineState::kIdle;
  std::optional<TimerId> armed_;
  Actions out_;

  std::optional<Outgoing> tx_;
  bool recover_after_end_ = false;  // kSendRecover: the failed attempt was a transmission
  LineCause recover_cause_ = LineCause::kNone;

  std::vector<std::uint8_t> rx_;
  std::uint8_t rx_bcc_ = 0;
  LineCause rx_error_ = LineCause::kNone;  // first fault seen in the block
  int rx_refused_ = 0;                     // blocks refused in this exchange
  bool rx_from_yield_ = false;             // the exchange began with our yield
  bool receive_ready_ = true;
  std::uint32_t buffer_waited_ms_ = 0;
};

}  // namespace rk512::line
