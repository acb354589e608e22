#include "rk512_job.h"

#include <algorithm>

namespace rk512::line {

std::uint32_t reaction_time_ms(std::uint32_t baud) {
  if (baud < 600) return 10000;
  if (baud < 1200) return 7000;
  if (baud <= 19200) return 5000;
  return 3000;
}

namespace {

std::size_t chunk_words_for(std::size_t max_data_bytes) {
  const std::size_t bytes = std::clamp<std::size_t>(max_data_bytes, 2, kMaxTelegramData);
  return bytes / 2;
}

}  // namespace

// A job the header cannot carry, or that no client should have posted.
bool header_carries(const JobRequest& r) {
  if (!fits_command_header(r.address)) return false;
  if (!r.fetch() && r.words.size() != static_cast<std::size_t>(r.address.dwanz)) return false;
  return true;
}

JobOutcome refused_outcome() {
  JobOutcome outcome;
  outcome.cause = LineCause::kNone;
  outcome.stat3964 = stat3964_for(LineCause::kNone);
  outcome.stat512 = kRk512RequestError;
  return outcome;
}

bool fits_command_header(const DataAddress& a) {
  if (!request::is_data_type(a.dwtyp)) return false;
  if (a.dbnr > 255 || a.dwnr < 0 || a.dwnr > 255) return false;
  if (a.dwanz < 1 || a.dwanz > kMaxJobWords) return false;
  return a.kmbit <= 0x0F && a.cpu_nr <= 0x0F;
}

Rk512Job::Rk512Job(const JobRequest& request, const JobOptions& options)
    : request_(request),
      chunk_words_(chunk_words_for(options.max_data_bytes)),
      letters_(command_letters(request.fetch(), static_cast<std::uint8_t>(request.address.dwtyp),
                               options.dx_form)) {
  if (!header_carries(request_)) {
    // Refused before anything goes on the line, as the partner would refuse it.
    outcome_ = refused_outcome();
    phase_ = Phase::kDone;
    return;
  }
  if (request_.fetch()) {
    pending_ = build_command(request_.kind, request_.address, {}, options.dx_form);
  } else {
    words_in_flight_ = std::min(chunk_words_, request_.words.size());
    pending_ = build_command(request_.kind, request_.address,
                             std::span(request_.words).first(words_in_flight_), options.dx_form);
  }
}

std::vector<std::uint8_t> Rk512Job::take_telegram() {
  if (phase_ != Phase::kSend) return {};
  phase_ = Phase::kSending;
  ++telegrams_sent_;
  return std::move(pending_);
}

void Rk512Job::on_delivered() {
  if (phase_ != Phase::kSending) return;
  receive_error_ = LineCause::kNone;
  phase_ = Phase::kAwaitReaction;
}

void Rk512Job::on_send_failed(LineCause cause) {
  if (phase_ == Phase::kSending) finish(cause);
}

void Rk512Job::on_reaction(const ParsedTelegram& reaction) {
  if (phase_ != Phase::kAwaitReaction) return;
  const Telegram& t = reaction.telegram;
  if (!t.is_reaction()) return;  // commands are the responder's
  if (!reaction.ok()) {
    finish(LineCause::kMalformedReaction);
    return;
  }
  // The first telegram is answered by 00 00 00 EE, each continuation by FF 00 00 EE.
  const TelegramKind expected =
      first_ ? TelegramKind::kReaction : TelegramKind::kContinuationReaction;
  if (t.kind != expected) {
    finish(LineCause::kReactionOutOfOrder);
    return;
  }
  if (t.error != kRk512Ok) {
    // The partner's verdict; data after it mean nothing.
    finish(LineCause::kNone, t.error);
    return;
  }
  const std::size_t total = static_cast<std::size_t>(request_.address.dwanz);
  if (request_.fetch()) {
    // Each reply is a full telegram, the last one what is left; any other
    // size is a telegram error of that reply. Our MAXTRANS limits only what
    // we send.
    if (t.words.size() != full_telegram_words(total - words_done_)) {
      finish(LineCause::kMalformedReaction);
      return;
    }
    outcome_.words.insert(outcome_.words.end(), t.words.begin(), t.words.end());
    words_done_ += t.words.size();
  } else {
    if (!t.words.empty()) {  // a SEND reaction never carries data
      finish(LineCause::kMalformedReaction);
      return;
    }
    words_done_ += words_in_flight_;
  }
  if (words_done_ == total) {
    finish(LineCause::kNone);
    return;
  }
  next_telegram();
}

void Rk512Job::on_receive_error(LineCause cause) {
  if (phase_ == Phase::kAwaitReaction) receive_error_ = cause;
}

void Rk512Job::on_reaction_timeout() {
  if (phase_ != Phase::kAwaitReaction) return;
  finish(receive_error_ != LineCause::kNone ? receive_error_ : LineCause::kReactionTimeout);
}

void Rk512Job::on_line_lost() {
  if (phase_ != Phase::kDone) finish(LineCause::kLineLost);
}

void Rk512Job::next_telegram() {
  first_ = false;
  if (request_.fetch()) {
    pending_ = build_continuation(letters_, {});
  } else {
    words_in_flight_ = std::min(chunk_words_, request_.words.size() - words_done_);
    pending_ = build_continuation(letters_,
                                  std::span(request_.words).subspan(words_done_, words_in_flight_));
  }
  phase_ = Phase::kSend;
}

void Rk512Job::finish(LineCause cause, std::uint8_t stat512) {
  outcome_.cause = cause;
  outcome_.stat3964 = stat3964_for(cause);
  // A line failure says nothing about the partner's verdict.
  outcome_.stat512 = cause == LineCause::kNone ? stat512 : 0;
  if (!outcome_.ok()) outcome_.words.clear();
  pending_.clear();
  phase_ = Phase::kDone;
}

// ---- responder --------------------------------------------------------------

Rk512Responder::Rk512Responder(std::uint8_t error_number)
    : error_number_(error_number == kRk512Ok ? kRk512NoSuchBlock : error_number) {}

Routing Rk512Responder::route(const ParsedTelegram& parsed, bool job_awaits_reaction) {
  Routing r;
  const Telegram& t = parsed.telegram;
  if (t.is_reaction()) {
    if (job_awaits_reaction) {
      r.kind = Routing::Kind::kToJob;
    } else {
      r.kind = Routing::Kind::kDrop;
    }
    return r;
  }
  r.kind = Routing::Kind::kAnswer;
  if (t.kind == TelegramKind::kContinuation) {
    r.answer = build_reaction(kRk512BadContinuation, {}, true);
    return r;
  }
  std::uint8_t error = error_number_;
  switch (parsed.error) {
    case TelegramError::kNone:
      if (!t.is_fetch() && !t.is_send())
        error = kRk512BadCommand;
      else if (t.is_send() && t.words.size() != full_telegram_words(t.count))
        error = kRk512BadLength;  // short of the data its header announces
      break;
    case TelegramError::kBadHeader:
      error = kRk512HeaderError;
      break;
    default:
      error = kRk512BadLength;
      break;
  }
  r.answer = build_reaction(error, {});
  return r;
}

}  // namespace rk512::line
