#include "line_session.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace rk512::line {

namespace {

std::string job_text(const JobRequest& r) {
  const DataAddress& a = r.address;
  std::string text = r.fetch() ? "FETCH " : "SEND ";
  text += a.dwtyp == 'X' ? "DX" : "DB";
  text += std::to_string(a.dbnr) + " DW" + std::to_string(a.dwnr) + " " + std::to_string(a.dwanz) +
          (a.dwanz == 1 ? " word" : " words");
  return text;
}

std::string outcome_text(const JobOutcome& o) {
  if (o.ok()) return "done";
  if (o.stat3964 == 0) {
    char text[48];
    std::snprintf(text, sizeof text, "partner's error number 0x%02X", o.stat512);
    return text;
  }
  return "failed, 3964R " + std::to_string(o.stat3964) + ": " + cause_text(o.cause);
}

}  // namespace

JobOutcome failed_outcome(LineCause cause) {
  JobOutcome outcome;
  outcome.cause = cause;
  outcome.stat3964 = stat3964_for(cause);
  return outcome;
}

LineSession::LineSession(const LinkOptions& options, bool open, Time now)
    : options_(options),
      engine_(options_.engine),
      responder_(options_.own_telegram_error, options_.own_server),
      char_time_(std::chrono::microseconds(1000000LL * std::max(options_.bits_per_character, 1) /
                                           std::max(options_.baud, 1))),
      now_(now),
      open_(open),
      backoff_(options_.reopen_first) {
  if (open_)
    output_done_ = now;
  else
    reopen_at_ = now + backoff_;
}

// ---- what the owner takes out -----------------------------------------------------

std::vector<std::uint8_t> LineSession::take_output() {
  return std::exchange(output_, {});
}

std::vector<LineSession::Note> LineSession::take_notes() {
  return std::exchange(notes_, {});
}

std::optional<JobOutcome> LineSession::take_outcome() {
  return std::exchange(outcome_, std::nullopt);
}

std::optional<LineSession::Time> LineSession::next_deadline() const {
  std::optional<Time> next;
  for (const auto& d : {engine_deadline_, reaction_deadline_, guard_until_, line_wait_until_,
                        reopen_at_, continuation_deadline_}) {
    if (d && (!next || *d < *next)) next = d;
  }
  return next;
}

// ---- the engine's actions ---------------------------------------------------------

void LineSession::execute(const Actions& actions) {
  for (const Action& a : actions) handle(a);
  if (stored_) {
    // Stored (routed into the job or the answer queue) before the DLE.
    const ParsedTelegram parsed = parse_telegram(*stored_);
    stored_.reset();
    route(parsed);
    execute(engine_.accept_received());
  }
  pump();
}

void LineSession::handle(const Action& a) {
  switch (a.kind) {
    case Action::Kind::kWrite:
      write(a.bytes);
      break;
    case Action::Kind::kArmTimer:
      // From when what was written has left the line.
      engine_deadline_ = std::max(now_, output_done_) + std::chrono::milliseconds(a.ms);
      engine_timer_ = a.timer;
      engine_ms_ = a.ms;
      break;
    case Action::Kind::kCancelTimer:
      engine_deadline_.reset();
      break;
    case Action::Kind::kDelivered:
      repeated(a);
      if (in_flight_ && in_flight_->for_job && job_) {
        line_wait_until_.reset();
        line_wait_over_ = false;
        job_->on_delivered();
        if (job_->phase() == Rk512Job::Phase::kAwaitReaction)
          reaction_deadline_ = now_ + std::chrono::milliseconds(options_.reaction_ms);
      } else if (in_flight_ && !in_flight_->for_job && responder_.continuing()) {
        // The partner has our answer: its next continuation may come.
        continuation_deadline_ = now_ + std::chrono::milliseconds(options_.reaction_ms);
      }
      in_flight_.reset();
      break;
    case Action::Kind::kSendFailed:
      repeated(a);
      if (in_flight_ && in_flight_->for_job && job_) {
        job_->on_send_failed(a.cause);
        job_moved();
      } else {
        if (tracing())
          trace()->event(std::string("answer not delivered: ") + cause_text(a.cause), now_);
        // The partner never got it: its job is over for it too.
        if (in_flight_ && !in_flight_->for_job) drop_continuation("its answer not delivered");
      }
      in_flight_.reset();
      break;
    case Action::Kind::kReceived:
      stored_ = a.bytes;
      break;
    case Action::Kind::kReceiveError: {
      const LineCause cause = a.cause;
      note([cause](LinkObserver& o) { o.block_refused(cause); });
      if (tracing())
        trace()->event(std::string("block refused with NAK: ") + cause_text(a.cause), now_);
      if (job_) job_->on_receive_error(a.cause);
      break;
    }
  }
}

void LineSession::repeated(const Action& a) {
  const int extra = std::max(a.transmission_attempts - 1, 0) + std::max(a.setup_attempts - 1, 0);
  if (extra > 0) note([extra](LinkObserver& o) { o.block_repeated(extra); });
}

void LineSession::write(const std::vector<std::uint8_t>& bytes) {
  if (!open_) return;
  if (tracing()) trace()->sent(bytes, now_);
  output_done_ = std::max(now_, output_done_) + char_time_ * static_cast<long>(bytes.size());
  output_.insert(output_.end(), bytes.begin(), bytes.end());
}

// Hands the next block to the engine once the one before is through.
void LineSession::pump() {
  if (!open_ || in_flight_ || (!job_out_ && !answer_out_) || !engine_.can_send()) return;
  const bool job_goes = job_out_ && (!answer_out_ || answer_went_last_ || !answer_first_);
  std::optional<Outgoing>& next = job_goes ? job_out_ : answer_out_;
  in_flight_ = std::move(next);
  next.reset();
  answer_went_last_ = !job_goes;
  if (!job_goes) {
    const std::uint8_t error = in_flight_->payload.size() > rk512_header::kError
                                   ? in_flight_->payload[rk512_header::kError]
                                   : 0;
    note([text = in_flight_->answers, error](LinkObserver& o) { o.command_answered(text, error); });
  }
  if (tracing()) trace()->telegram(Direction::kSent, describe_telegram(in_flight_->payload), now_);
  execute(engine_.send_block(in_flight_->payload));
}

// ---- received blocks --------------------------------------------------------------

// The block is parsed once; its one description serves the trace and the
// observer.
void LineSession::route(const ParsedTelegram& parsed) {
  const bool awaits = job_ && job_->phase() == Rk512Job::Phase::kAwaitReaction;
  Routing r = responder_.route(parsed, awaits);
  std::string text;
  if (tracing() || r.kind != Routing::Kind::kToJob) text = describe_telegram(parsed);
  if (tracing()) {
    trace()->telegram(
        Direction::kReceived,
        r.kind == Routing::Kind::kDrop ? text + " (nobody waits for it: dropped)" : text, now_);
  }
  if (tracing() && !r.event.empty()) trace()->event(r.event, now_);
  switch (r.kind) {
    case Routing::Kind::kToJob: {
      job_->on_reaction(parsed);
      if (job_->phase() != Rk512Job::Phase::kAwaitReaction) reaction_deadline_.reset();
      // A reaction of the wrong form or order may have been an older job's:
      // then this job's own is still to come and must not meet the next one.
      const LineCause cause =
          job_->phase() == Rk512Job::Phase::kDone ? job_->outcome().cause : LineCause::kNone;
      job_moved();
      if (cause == LineCause::kMalformedReaction || cause == LineCause::kReactionOutOfOrder)
        raise_guard();
      break;
    }
    case Routing::Kind::kAnswer: {
      // Armed again once this answer is through, if a continuation is to come.
      continuation_deadline_.reset();
      if (answer_out_) {
        // The partner has moved on: the answer to its older telegram is
        // stale. Only the newer one is answered.
        if (tracing()) trace()->event("answer to " + answer_out_->answers + " dropped", now_);
        note([older = answer_out_->answers](LinkObserver& o) { o.answer_replaced(older); });
      } else {
        answer_first_ = !job_out_;
      }
      answer_out_ = Outgoing{false, std::move(r.answer), std::move(text)};
      break;
    }
    case Routing::Kind::kDrop:
      note([text = std::move(text)](LinkObserver& o) { o.reaction_dropped(text); });
      break;
  }
}

// ---- the job ----------------------------------------------------------------------

bool LineSession::start_job(const JobRequest& request, Time now, bool given_up) {
  now_ = now;
  if (job_) return false;
  job_request_ = request;
  job_started_ = now_;
  job_.emplace(job_request_, options_.job);
  if (!open_ || cancelled_) {
    finish_job(failed_outcome(LineCause::kLineDown));
    return true;
  }
  if (given_up && job_->phase() != Rk512Job::Phase::kDone) {
    finish_job(failed_outcome(LineCause::kWithdrawn));
    return true;
  }
  if (tracing() && job_->phase() != Rk512Job::Phase::kDone)
    trace()->event("job " + job_text(job_request_), now_);
  // Behind the late-reaction guard the job's telegram waits for its end.
  if (guarded() && job_->phase() != Rk512Job::Phase::kDone) return true;
  job_moved();
  pump();
  return true;
}

void LineSession::withdraw(Time now) {
  now_ = now;
  if (!job_ || job_->telegrams_sent() > 1) return;
  if (job_->phase() == Rk512Job::Phase::kSending) {
    if (in_flight_ && in_flight_->for_job) {
      // Handed to the engine: only while no STX has gone out for it.
      if (engine_.block_started() || !engine_.drop_block()) return;
      in_flight_.reset();
    } else {
      job_out_.reset();
    }
  } else if (job_->phase() != Rk512Job::Phase::kSend) {
    return;  // on the line already
  }
  if (tracing()) trace()->event("job " + job_text(job_request_) + " withdrawn", now_);
  finish_job(failed_outcome(LineCause::kWithdrawn));
  pump();
}

void LineSession::cancel(Time now) {
  now_ = now;
  cancelled_ = true;
  if (job_) abandon_job();
}

void LineSession::shut_down(Time now) {
  now_ = now;
  if (job_) abandon_job();
  if (tracing()) trace()->event("line closed", now_);
}

// Drops the exchange where it stands (nothing more goes out for it) and
// ends the job as lost. The engine's own report of the block in flight is
// for this job, which ends here.
void LineSession::abandon_job() {
  job_out_.reset();
  answer_out_.reset();
  in_flight_.reset();
  static_cast<void>(engine_.line_lost());
  engine_deadline_.reset();
  job_->on_line_lost();
  finish_job(job_->outcome());
}

// After the job took an event: its next telegram to wait for the engine, or
// its end.
void LineSession::job_moved() {
  if (!job_) return;
  if (job_->phase() == Rk512Job::Phase::kSend) {
    job_out_ = Outgoing{true, job_->take_telegram(), {}};
    answer_first_ = answer_out_.has_value();
    line_wait_over_ = false;
    if (options_.line_wait_ms > 0)
      line_wait_until_ = now_ + std::chrono::milliseconds(options_.line_wait_ms);
  }
  if (job_->phase() == Rk512Job::Phase::kDone) finish_job(job_->outcome());
}

// Takes the outcome by value: it is often the job's own, which goes here.
void LineSession::finish_job(JobOutcome outcome) {
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(now_ - job_started_);
  note([request = job_request_, outcome, took](LinkObserver& o) {
    o.job_done(request, outcome, took);
  });
  if (tracing())
    trace()->event("job " + job_text(job_request_) + ": " + outcome_text(outcome) + " in " +
                       std::to_string(took.count() / 1000) + " ms",
                   now_);
  job_.reset();
  reaction_deadline_.reset();
  line_wait_until_.reset();
  line_wait_over_ = false;
  outcome_ = std::move(outcome);
}

// The line wait has passed: the job's telegram is taken back, unless the
// partner is to answer its STX or its end of block now.
void LineSession::check_line_wait() {
  if (!line_wait_over_ || !job_) return;
  if (in_flight_ && in_flight_->for_job) {
    if (!engine_.drop_block()) return;
    in_flight_.reset();
  } else {
    job_out_.reset();
  }
  finish_job(failed_outcome(LineCause::kLineBusy));
  pump();
}

// ---- timers -----------------------------------------------------------------------

void LineSession::raise_guard() {
  if (options_.late_reaction_guard_ms == 0) return;
  guard_until_ = now_ + std::chrono::milliseconds(options_.late_reaction_guard_ms);
  if (tracing())
    trace()->event("no command of ours for " + std::to_string(options_.late_reaction_guard_ms) +
                       " ms: a late reaction is dropped",
                   now_);
}

void LineSession::drop_continuation(const std::string& why) {
  continuation_deadline_.reset();
  const std::string dropped = responder_.drop_continuation();
  if (tracing() && !dropped.empty()) trace()->event(dropped + " (" + why + ")", now_);
}

void LineSession::timers_due(Time now) {
  now_ = now;
  if (continuation_deadline_ && *continuation_deadline_ <= now_)
    drop_continuation("no continuation within " + std::to_string(options_.reaction_ms) + " ms");
  if (engine_deadline_ && *engine_deadline_ <= now_) {
    engine_deadline_.reset();
    if (tracing() && engine_timer_ != TimerId::kBufferPoll)
      trace()->ran_out(timer_name(engine_timer_), std::chrono::milliseconds(engine_ms_), now_);
    execute(engine_.on_timer(engine_timer_));
  }
  if (reaction_deadline_ && *reaction_deadline_ <= now_) {
    reaction_deadline_.reset();
    if (tracing())
      trace()->ran_out("reaction time", std::chrono::milliseconds(options_.reaction_ms), now_);
    if (job_ && job_->phase() == Rk512Job::Phase::kAwaitReaction) {
      job_->on_reaction_timeout();
      job_moved();
      raise_guard();
    }
  }
  if (line_wait_until_ && *line_wait_until_ <= now_) {
    line_wait_until_.reset();
    line_wait_over_ = true;
    if (tracing())
      trace()->ran_out("line wait", std::chrono::milliseconds(options_.line_wait_ms), now_);
  }
  check_line_wait();
  if (guard_until_ && *guard_until_ <= now_) {
    guard_until_.reset();
    // The job that waited for the guard's end goes now.
    if (job_ && job_->phase() == Rk512Job::Phase::kSend) {
      job_moved();
      pump();
    }
  }
}

// ---- the line ---------------------------------------------------------------------

void LineSession::chars_read(std::span<const LineChar> chars, Time now) {
  now_ = now;
  if (chars.empty()) return;
  if (tracing()) trace()->received(chars, now_);
  for (const LineChar& c : chars) {
    if (!open_) break;
    const EngineState state = engine_.state();
    const bool nak = c.errors == kNoLineError && c.byte == kNak;
    if (nak && (state == EngineState::kSendWaitStxAck || state == EngineState::kSendWaitEndAck))
      note([](LinkObserver& o) { o.nak_received(); });
    if (nak && state == EngineState::kSendWaitEndAck && now_ < output_done_) {
      // Refused while it is still going out: the rest of the block would
      // only hold up the repeat, and the partner takes it for garbage.
      discard_ = true;
      output_.clear();
      output_done_ = now_;
      if (tracing()) trace()->event("NAK while our block goes out: its rest dropped", now_);
    }
    execute(engine_.on_char(c));
  }
  check_line_wait();
}

void LineSession::line_lost(const std::string& reason, Time now) {
  now_ = now;
  if (!open_) return;
  job_out_.reset();
  answer_out_.reset();
  stored_.reset();
  drop_continuation("line lost");
  // The block in flight fails with kLineLost; a job waiting for its
  // reaction fails the same way.
  const Actions dropped = engine_.line_lost();
  for (const Action& a : dropped) handle(a);
  in_flight_.reset();
  engine_deadline_.reset();
  reaction_deadline_.reset();
  if (job_) {
    job_->on_line_lost();
    job_moved();
  }
  open_ = false;
  output_.clear();
  discard_ = false;
  if (tracing()) trace()->event("line lost: " + reason, now_);
  note([reason](LinkObserver& o) { o.line_down(reason); });
  backoff_ = options_.reopen_first;
  reopen_at_ = now_ + backoff_;
}

void LineSession::reopened(const OpenResult& opened, Time now) {
  now_ = now;
  reopen_at_.reset();
  if (!opened.ok) {
    backoff_ = std::min(backoff_ * 2, options_.reopen_most);
    reopen_at_ = now_ + backoff_;
    if (tracing()) trace()->event("reopen failed: " + opened.error, now_);
    note(
        [error = opened.error, next = backoff_](LinkObserver& o) { o.reopen_failed(error, next); });
    return;
  }
  backoff_ = options_.reopen_first;
  output_done_ = now_;
  open_ = true;
  if (tracing()) trace()->event("line open: " + opened.device, now_);
  note([opened](LinkObserver& o) { o.line_up(opened); });
}

}  // namespace rk512::line
