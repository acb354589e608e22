#include "engine_3964r.h"

#include <algorithm>
#include <utility>

namespace rk512::line {

namespace {

// A character flagged by the receiver stands for nothing: it is a fault of
// its own. A break usually comes with a framing error too; it is the more
// telling of the two.
LineCause flag_cause(LineChar c) {
  if (c.errors & kBreak) return LineCause::kBreak;
  if (c.errors & kParityError) return LineCause::kParity;
  if (c.errors & kFramingError) return LineCause::kFraming;
  return LineCause::kOverrun;
}

}  // namespace

const char* state_name(EngineState state) {
  switch (state) {
    case EngineState::kIdle:
      return "idle";
    case EngineState::kIdleGarbage:
      return "idle, quiet wait";
    case EngineState::kBufferWait:
      return "buffer wait";
    case EngineState::kSendWaitStxAck:
      return "wait DLE to STX";
    case EngineState::kSendWaitEndAck:
      return "wait DLE to end";
    case EngineState::kSendRecover:
      return "send recovery";
    case EngineState::kReceiving:
      return "receiving";
    case EngineState::kReceivingDle:
      return "receiving after DLE";
    case EngineState::kReceivingBcc:
      return "wait BCC";
    case EngineState::kAwaitAccept:
      return "await store";
    case EngineState::kWaitRepeat:
      return "wait repeat";
  }
  return "?";
}

const char* timer_name(TimerId id) {
  switch (id) {
    case TimerId::kAck:
      return "QVZ";
    case TimerId::kCharGap:
      return "ZVZ";
    case TimerId::kBlockWait:
      return "BWZ";
    case TimerId::kBufferPoll:
      return "buffer";
  }
  return "?";
}

std::uint8_t block_check(std::span<const std::uint8_t> wire_bytes) {
  std::uint8_t bcc = 0;
  for (std::uint8_t b : wire_bytes) bcc ^= b;
  return bcc;
}

std::vector<std::uint8_t> frame_block(std::span<const std::uint8_t> payload, Procedure procedure) {
  std::vector<std::uint8_t> frame;
  frame.reserve(payload.size() + payload.size() / 8 + 3);
  for (std::uint8_t b : payload) {
    frame.push_back(b);
    if (b == kDle) frame.push_back(kDle);
  }
  frame.push_back(kDle);
  frame.push_back(kEtx);
  // The BCC follows as it is: never doubled, also when it is 0x10.
  if (procedure == Procedure::k3964R) frame.push_back(block_check(frame));
  return frame;
}

Engine3964r::Engine3964r(const EngineSettings& settings) : settings_(settings) {
  // Limits below 1 would make a block fail before it was tried, a poll
  // period of 0 would spin: take the least that still works.
  settings_.setup_attempts = std::max(settings_.setup_attempts, 1);
  settings_.transmission_attempts = std::max(settings_.transmission_attempts, 1);
  settings_.buffer_poll_ms = std::max<std::uint32_t>(settings_.buffer_poll_ms, 1);
}

// ---- events -----------------------------------------------------------------

Actions Engine3964r::on_char(LineChar c) {
  out_.clear();
  switch (state_) {
    case EngineState::kIdle:
      char_in_idle(c);
      break;
    case EngineState::kIdleGarbage:
    case EngineState::kSendRecover:
      // The line is not quiet yet: every character starts the wait afresh.
      arm(TimerId::kCharGap, settings_.zvz_ms);
      break;
    case EngineState::kBufferWait:
    case EngineState::kAwaitAccept:
      // The partner waits for our answer to its STX or its block and sends
      // nothing meanwhile; whatever comes is noise.
      break;
    case EngineState::kSendWaitStxAck:
    case EngineState::kSendWaitEndAck:
      char_while_sending(c);
      break;
    case EngineState::kReceiving:
    case EngineState::kReceivingDle:
    case EngineState::kReceivingBcc:
      char_in_block(c);
      // Every character restarts ZVZ, until the block is over.
      if (state_ == EngineState::kReceiving || state_ == EngineState::kReceivingDle ||
          state_ == EngineState::kReceivingBcc)
        arm(TimerId::kCharGap, settings_.zvz_ms);
      break;
    case EngineState::kWaitRepeat:
      // Only the STX of the repeat counts; the rest of the refused block,
      // a NAK or a break is passed over.
      if (is_clean(c, kStx)) answer_stx(false);
      break;
  }
  return std::exchange(out_, {});
}

Actions Engine3964r::on_timer(TimerId id) {
  out_.clear();
  if (armed_ == id) {
    armed_.reset();
    timer_expired();
  }
  return std::exchange(out_, {});
}

Actions Engine3964r::send_block(std::span<const std::uint8_t> payload) {
  out_.clear();
  if (tx_) {
    Action busy;
    busy.kind = Action::Kind::kSendFailed;
    busy.cause = LineCause::kBusy;
    emit(std::move(busy));
    return std::exchange(out_, {});
  }
  tx_ = Outgoing{};
  tx_->frame = frame_block(payload, settings_.procedure);
  // Elsewhere a partner's exchange runs; exchange_over() starts the block.
  if (state_ == EngineState::kIdle) send_stx();
  return std::exchange(out_, {});
}

bool Engine3964r::drop_block() {
  if (!tx_ || state_ == EngineState::kSendWaitStxAck || state_ == EngineState::kSendWaitEndAck)
    return false;
  tx_.reset();
  // The quiet wait before the NAK goes on as for garbage in idle; its ZVZ
  // is armed already.
  if (state_ == EngineState::kSendRecover) state_ = EngineState::kIdleGarbage;
  return true;
}

Actions Engine3964r::accept_received() {
  out_.clear();
  if (state_ == EngineState::kAwaitAccept) {
    write({kDle});
    // The partner's block came through: the conflict we yielded in is over.
    if (rx_from_yield_ && tx_) tx_->conflict = false;
    exchange_over();
  }
  return std::exchange(out_, {});
}

Actions Engine3964r::reject_received() {
  out_.clear();
  if (state_ == EngineState::kAwaitAccept) refuse_block(LineCause::kNotStored);
  return std::exchange(out_, {});
}

Actions Engine3964r::line_lost() {
  out_.clear();
  disarm();
  if (tx_) fail_send(LineCause::kLineLost, false);
  state_ = EngineState::kIdle;
  rx_.clear();
  rx_error_ = LineCause::kNone;
  rx_refused_ = 0;
  rx_from_yield_ = false;
  return std::exchange(out_, {});
}

void Engine3964r::char_in_idle(LineChar c) {
  if (c.errors & kBreak) return;  // a break in idle is ignored
  if (is_clean(c, kNak)) return;  // so is a NAK: we are idle already
  if (is_clean(c, kStx)) {
    answer_stx(true);
    return;
  }
  // Anything else (a garbled STX included) means the partner is out of
  // step: let it finish, then tell it with NAK.
  state_ = EngineState::kIdleGarbage;
  arm(TimerId::kCharGap, settings_.zvz_ms);
}

void Engine3964r::char_while_sending(LineChar c) {
  const bool setup = state_ == EngineState::kSendWaitStxAck;
  if (is_clean(c, kDle)) {
    if (setup) {
      tx_->conflict = false;
      ++tx_->transmission_tries;
      write(tx_->frame);
      state_ = EngineState::kSendWaitEndAck;
      arm(TimerId::kAck, settings_.qvz_ms);
    } else {
      disarm();
      Action delivered;
      delivered.kind = Action::Kind::kDelivered;
      delivered.setup_attempts = tx_->setup_tries;
      delivered.transmission_attempts = tx_->transmission_tries;
      tx_.reset();
      state_ = EngineState::kIdle;
      emit(std::move(delivered));
    }
    return;
  }
  if (is_clean(c, kNak)) {
    // The partner is idle again after a NAK: no NAK of ours is needed.
    if (setup)
      setup_failed(LineCause::kSetupNak, false);
    else
      transmission_failed(LineCause::kEndNak, false);
    return;
  }
  if (setup && is_clean(c, kStx)) {
    if (settings_.priority == Priority::kLow) {
      yield_to_partner();
    } else {
      tx_->conflict = true;  // keep waiting for DLE; QVZ runs on
    }
    return;
  }
  // Anything else, an STX after our end of block included: the attempt is
  // lost. Let the line go quiet before the NAK, so that the partner hears it.
  if (c.errors != kNoLineError)
    start_recover(flag_cause(c));
  else
    start_recover(setup ? LineCause::kSetupWrongChar : LineCause::kEndWrongChar);
}

void Engine3964r::char_in_block(LineChar c) {
  const bool flagged = c.errors != kNoLineError;
  if (state_ == EngineState::kReceivingBcc) {
    if (flagged)
      note_rx_error(flag_cause(c));
    else if (c.byte != rx_bcc_)
      note_rx_error(LineCause::kBcc);
    end_of_block();
    return;
  }
  rx_bcc_ ^= c.byte;  // over every byte as it came, a doubled DLE twice
  if (flagged) {
    note_rx_error(flag_cause(c));
    state_ = EngineState::kReceiving;
    return;
  }
  auto store = [this](std::uint8_t b) {
    if (rx_.size() < settings_.max_receive_bytes)
      rx_.push_back(b);
    else
      note_rx_error(LineCause::kOverlong);
  };
  if (state_ == EngineState::kReceiving) {
    if (c.byte == kDle)
      state_ = EngineState::kReceivingDle;
    else
      store(c.byte);
    return;
  }
  // After a DLE.
  if (c.byte == kDle) {
    store(kDle);
    state_ = EngineState::kReceiving;
  } else if (c.byte == kEtx) {
    if (settings_.procedure == Procedure::k3964R)
      state_ = EngineState::kReceivingBcc;
    else
      end_of_block();
  } else {
    // Keep reading to the end of the block; it is refused there.
    note_rx_error(LineCause::kDleSequence);
    state_ = EngineState::kReceiving;
  }
}

void Engine3964r::timer_expired() {
  switch (state_) {
    case EngineState::kIdleGarbage:
      write({kNak});
      exchange_over();
      break;
    case EngineState::kBufferWait:
      buffer_waited_ms_ += settings_.buffer_poll_ms;
      if (receive_ready_) {
        begin_block();
      } else if (buffer_waited_ms_ >= settings_.buffer_wait_ms) {
        write({kNak});
        exchange_over();
      } else {
        arm(TimerId::kBufferPoll, settings_.buffer_poll_ms);
      }
      break;
    case EngineState::kSendWaitStxAck:
      if (settings_.nak_before_retry) write({kNak});
      setup_failed(LineCause::kSetupNoAck, settings_.nak_before_retry);
      break;
    case EngineState::kSendWaitEndAck:
      if (settings_.nak_before_retry) write({kNak});
      transmission_failed(LineCause::kEndNoAck, settings_.nak_before_retry);
      break;
    case EngineState::kSendRecover:
      write({kNak});
      if (recover_after_end_)
        transmission_failed(recover_cause_, true);
      else
        setup_failed(recover_cause_, true);
      break;
    case EngineState::kReceiving:
    case EngineState::kReceivingDle:
    case EngineState::kReceivingBcc:
      note_rx_error(LineCause::kCharGap);
      end_of_block();
      break;
    case EngineState::kWaitRepeat: {
      Action missing;
      missing.kind = Action::Kind::kReceiveError;
      missing.cause = LineCause::kRepeatMissing;
      missing.final = true;
      emit(std::move(missing));
      exchange_over();
      break;
    }
    case EngineState::kIdle:
    case EngineState::kAwaitAccept:
      break;  // no timer is armed in these states
  }
}

// ---- sending ----------------------------------------------------------------

void Engine3964r::send_stx() {
  write({kStx});
  tx_->started = true;
  ++tx_->setup_tries;
  state_ = EngineState::kSendWaitStxAck;
  arm(TimerId::kAck, settings_.qvz_ms);
}

void Engine3964r::setup_failed(LineCause cause, bool nak_sent) {
  // While the partner bids against us, its silence and its NAK (sent before
  // it repeats its own STX) are its side of the conflict, not a refusal.
  if (tx_->conflict && (cause == LineCause::kSetupNak || cause == LineCause::kSetupNoAck))
    cause = LineCause::kConflict;
  tx_->last_cause = cause;
  if (tx_->setup_tries >= settings_.setup_attempts) {
    fail_send(cause, !nak_sent);
    return;
  }
  send_stx();
}

void Engine3964r::transmission_failed(LineCause cause, bool nak_sent) {
  tx_->last_cause = cause;
  if (tx_->transmission_tries >= settings_.transmission_attempts) {
    fail_send(cause, !nak_sent);
    return;
  }
  tx_->setup_tries = 0;  // a new transmission attempt sets up afresh
  send_stx();
}

void Engine3964r::start_recover(LineCause cause) {
  recover_after_end_ = state_ == EngineState::kSendWaitEndAck;
  recover_cause_ = cause;
  state_ = EngineState::kSendRecover;
  arm(TimerId::kCharGap, settings_.zvz_ms);
}

void Engine3964r::yield_to_partner() {
  tx_->last_cause = LineCause::kConflict;
  tx_->conflict = true;
  ++tx_->yields;
  if (!settings_.yielded_attempt_counts) --tx_->setup_tries;
  rx_from_yield_ = true;
  answer_stx(true);
}

void Engine3964r::resume_send() {
  // The partner is idle after its exchange: a final failure needs no NAK.
  if (!settings_.yielded_attempt_counts && tx_->yields >= settings_.setup_attempts) {
    fail_send(LineCause::kConflict, false);
  } else if (tx_->setup_tries >= settings_.setup_attempts) {
    fail_send(tx_->last_cause, false);
  } else {
    send_stx();
  }
}

void Engine3964r::fail_send(LineCause cause, bool send_nak) {
  if (send_nak) write({kNak});
  disarm();
  Action failed;
  failed.kind = Action::Kind::kSendFailed;
  failed.cause = cause;
  failed.setup_attempts = tx_->setup_tries;
  failed.transmission_attempts = tx_->transmission_tries;
  tx_.reset();
  state_ = EngineState::kIdle;
  emit(std::move(failed));
}

// ---- receiving --------------------------------------------------------------

void Engine3964r::answer_stx(bool fresh) {
  if (fresh) rx_refused_ = 0;
  if (!receive_ready_) {
    buffer_waited_ms_ = 0;
    state_ = EngineState::kBufferWait;
    arm(TimerId::kBufferPoll, settings_.buffer_poll_ms);
    return;
  }
  begin_block();
}

void Engine3964r::begin_block() {
  write({kDle});
  rx_.clear();
  rx_bcc_ = 0;
  rx_error_ = LineCause::kNone;
  state_ = EngineState::kReceiving;
  arm(TimerId::kCharGap, settings_.zvz_ms);  // the first character within ZVZ too
}

void Engine3964r::note_rx_error(LineCause cause) {
  if (rx_error_ == LineCause::kNone) rx_error_ = cause;
}

void Engine3964r::end_of_block() {
  disarm();
  if (rx_error_ != LineCause::kNone) {
    refuse_block(rx_error_);
    return;
  }
  // Not acknowledged yet: the owner stores it first (accept_received()).
  state_ = EngineState::kAwaitAccept;
  Action received;
  received.kind = Action::Kind::kReceived;
  received.bytes = rx_;
  emit(std::move(received));
}

void Engine3964r::refuse_block(LineCause cause) {
  write({kNak});
  disarm();
  ++rx_refused_;
  // A reception we entered by yielding is not waited for again: our own
  // block goes next. When the partner really had a block, its priority wins
  // the next conflict; when both sides are set low, the conflict ends in
  // failure after the attempt limit instead of block waits for ever.
  const bool last = rx_from_yield_ || rx_refused_ >= settings_.transmission_attempts;
  Action refused;
  refused.kind = Action::Kind::kReceiveError;
  refused.cause = cause;
  refused.final = last;
  emit(std::move(refused));
  if (last) {
    exchange_over();
  } else {
    state_ = EngineState::kWaitRepeat;
    arm(TimerId::kBlockWait, settings_.block_wait_ms);
  }
}

void Engine3964r::exchange_over() {
  disarm();
  rx_.clear();
  rx_error_ = LineCause::kNone;
  rx_refused_ = 0;
  rx_from_yield_ = false;
  state_ = EngineState::kIdle;
  if (tx_) resume_send();
}

// ---- output -----------------------------------------------------------------

void Engine3964r::write(std::initializer_list<std::uint8_t> bytes) {
  write(std::span<const std::uint8_t>(bytes.begin(), bytes.size()));
}

void Engine3964r::write(std::span<const std::uint8_t> bytes) {
  if (out_.empty() || out_.back().kind != Action::Kind::kWrite) {
    Action action;
    action.kind = Action::Kind::kWrite;
    out_.push_back(std::move(action));
  }
  out_.back().bytes.insert(out_.back().bytes.end(), bytes.begin(), bytes.end());
}

void Engine3964r::arm(TimerId id, std::uint32_t ms) {
  if (armed_ && *armed_ != id) disarm();
  armed_ = id;
  Action action;
  action.kind = Action::Kind::kArmTimer;
  action.timer = id;
  action.ms = ms;
  out_.push_back(std::move(action));
}

void Engine3964r::disarm() {
  if (!armed_) return;
  Action action;
  action.kind = Action::Kind::kCancelTimer;
  action.timer = *armed_;
  armed_.reset();
  out_.push_back(std::move(action));
}

void Engine3964r::emit(Action action) {
  out_.push_back(std::move(action));
}

}  // namespace rk512::line
