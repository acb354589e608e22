/*
 * Runs the two sides of RK512 above the line's block transfer: our own job as a state machine, and
 * the answers to telegrams the partner starts. A job goes from kSend to kSending to
 * kAwaitReaction, then back to kSend for a continuation or to kDone. The caller takes each
 * telegram, reports its delivery or failure, and passes in the reaction or the timeout; events
 * that do not fit the phase are ignored. The responder returns one Routing for each parsed
 * telegram and remembers at most one unfinished partner job between calls.
 */
#include "rk512_job.h"

#include <algorithm>
#include <cstdio>

namespace rk512::line {

// The slower the line, the longer the partner may take: 300 baud gives 10000 ms, 600 gives 7000,
// 1200 to 19200 give 5000, and anything faster 3000.
std::uint32_t reaction_time_ms(std::uint32_t baud) {
  if (baud < 600) return 10000;
  if (baud < 1200) return 7000;
  if (baud <= 19200) return 5000;
  return 3000;
}

namespace {

// An odd limit is rounded down to whole words: 7 bytes make 3 words. The lower bound of 2 bytes
// guarantees at least one word, without which a SEND would make no progress.
std::size_t chunk_words_for(std::size_t max_data_bytes) {
  const std::size_t bytes = std::clamp<std::size_t>(max_data_bytes, 2, kMaxTelegramData);
  return bytes / 2;
}

}  // namespace

// A job the header cannot carry, or that no client should have posted.
bool header_carries(const JobRequest& r) {
  // The address comes first: it proves dwanz positive before the next line casts it to an unsigned
  // size. A FETCH brings no words, so only a SEND's count has to agree with dwanz.
  if (!fits_command_header(r.address)) return false;
  if (!r.fetch() && r.words.size() != static_cast<std::size_t>(r.address.dwanz)) return false;
  return true;
}

// The line did nothing wrong, so the cause is kNone and the refusal shows in stat512 alone.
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
  // A refused job starts out in kDone, so take_telegram() yields nothing and the outcome stands
  // from the beginning.
  if (!header_carries(request_)) {
    // Refused before anything goes on the line, as the partner would refuse it.
    outcome_ = refused_outcome();
    phase_ = Phase::kDone;
    return;
  }
  if (request_.fetch()) {
    pending_ = build_command(request_.kind, request_.address, {}, options.dx_form);
  } else {
    // With chunk_words_ at 50, a SEND of 120 words goes out as 50, 50 and 20. The count is kept
    // because words_done_ may grow only once the partner has accepted them.
    words_in_flight_ = std::min(chunk_words_, request_.words.size());
    pending_ = build_command(request_.kind, request_.address,
                             std::span(request_.words).first(words_in_flight_), options.dx_form);
  }
}

// An empty result means nothing is due. The phase change makes a second call before the next step
// return empty as well, so a telegram is handed out once.
std::vector<std::uint8_t> Rk512Job::take_telegram() {
  if (phase_ != Phase::kSend) return {};
  phase_ = Phase::kSending;
  ++telegrams_sent_;
  return std::move(pending_);
}

// Errors noted while waiting for an earlier reaction must not be blamed for this one, so the slate
// is wiped here.
void Rk512Job::on_delivered() {
  if (phase_ != Phase::kSending) return;
  receive_error_ = LineCause::kNone;
  phase_ = Phase::kAwaitReaction;
}

void Rk512Job::on_send_failed(LineCause cause) {
  if (phase_ == Phase::kSending) finish(cause);
}

// Checks run from form to sequence to verdict to size, and the first that fails ends the job.
// Words are counted only after all have passed.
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
  // Tested before the size, since an error reaction to a FETCH need not carry the words that were
  // asked for.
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
  // The count cannot overshoot: a FETCH reply must have exactly the size due, and a SEND chunk is
  // cut to the words left.
  if (words_done_ == total) {
    finish(LineCause::kNone);
    return;
  }
  next_telegram();
}

// Only noted, not final: a good reaction may still arrive before the timeout. If several errors
// come in, the last one is kept.
void Rk512Job::on_receive_error(LineCause cause) {
  if (phase_ == Phase::kAwaitReaction) receive_error_ = cause;
}

void Rk512Job::on_reaction_timeout() {
  if (phase_ != Phase::kAwaitReaction) return;
  // A block that came in damaged explains the silence better than a bare timeout, so it is
  // reported instead.
  finish(receive_error_ != LineCause::kNone ? receive_error_ : LineCause::kReactionTimeout);
}

void Rk512Job::on_line_lost() {
  if (phase_ != Phase::kDone) finish(LineCause::kLineLost);
}

// Called only with words still outstanding, so a SEND's next chunk holds at least one word.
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
  // A FETCH that fails halfway gives no partial data: the words gathered from earlier replies are
  // dropped.
  if (!outcome_.ok()) outcome_.words.clear();
  pending_.clear();
  phase_ = Phase::kDone;
}

// ---- responder --------------------------------------------------------------

namespace {

// Reads like "the partner's FETCH DB10 DW0 20 words". Any type other than 'X' is shown as DB.
std::string partner_job_text(bool fetch, const DataAddress& a) {
  return std::string("the partner's ") + (fetch ? "FETCH " : "SEND ") +
         (a.dwtyp == 'X' ? "DX" : "DB") + std::to_string(a.dbnr) + " DW" + std::to_string(a.dwnr) +
         " " + std::to_string(a.dwanz) + (a.dwanz == 1 ? " word" : " words");
}

}  // namespace

// A configured "ok" is replaced, because it would tell the partner that a telegram nobody served
// had succeeded.
Rk512Responder::Rk512Responder(std::uint8_t error_number, OwnTelegramServer* server)
    : error_number_(error_number == kRk512Ok ? kRk512NoSuchBlock : error_number), server_(server) {}

// Forgets the unfinished job and returns a line for the log, empty if there was none. A SEND's
// gathered words are lost with it, as they reach the server only when complete.
std::string Rk512Responder::drop_continuation() {
  if (!continuation_) return {};
  const Continuation c = std::move(*continuation_);
  continuation_.reset();
  return partner_job_text(c.fetch, c.address) +
         (c.fetch
              ? " broken off after " + std::to_string(c.done) + " words"
              : " broken off after " + std::to_string(c.words.size()) + " words: nothing stored");
}

Routing Rk512Responder::route(const ParsedTelegram& parsed, bool job_awaits_reaction) {
  Routing r;
  const Telegram& t = parsed.telegram;
  if (t.is_reaction()) {
    // Without a job waiting, a reaction is stray. It is dropped without an answer, since a
    // reaction is not itself answered.
    if (job_awaits_reaction) {
      r.kind = Routing::Kind::kToJob;
    } else {
      r.kind = Routing::Kind::kDrop;
    }
    return r;
  }
  // Has to come before the drop below, or each continuation would destroy the job it continues.
  if (t.kind == TelegramKind::kContinuation) return continuation(parsed);
  // A new job of the partner: whatever half-finished one there was is given up.
  const std::string given_up = drop_continuation();
  // This default is what a well-formed telegram gets when there is no server; the malformed ones
  // overwrite it.
  std::uint8_t error = error_number_;
  bool well_formed = false;
  switch (parsed.error) {
    case TelegramError::kNone:
      if (!t.is_fetch() && !t.is_send())
        error = kRk512BadCommand;
      else if (t.is_send() && t.words.size() != full_telegram_words(t.count))
        error = kRk512BadLength;  // short of the data its header announces
      else
        well_formed = true;
      break;
    case TelegramError::kBadHeader:
      error = kRk512HeaderError;
      break;
    default:
      error = kRk512BadLength;
      break;
  }
  if (well_formed && server_ != nullptr) {
    r = first_telegram(t);
    // Both events share one text, joined by "; ", so a broken-off job is still reported when the
    // new one has news of its own.
    if (!given_up.empty()) r.event = given_up + (r.event.empty() ? "" : "; " + r.event);
    return r;
  }
  r.kind = Routing::Kind::kAnswer;
  r.answer = build_reaction(error, {});
  r.event = given_up;
  return r;
}

// A well-formed first SEND or FETCH telegram, for the server.
Routing Rk512Responder::first_telegram(const Telegram& t) {
  Routing r;
  r.kind = Routing::Kind::kAnswer;
  const DataAddress address = t.address();
  const bool fetch = t.is_fetch();
  const std::size_t total = t.count;
  // A SEND that is not complete in this telegram is only checked now; continuation() stores it
  // once the last words are in.
  Served served;
  if (fetch)
    served = server_->serve_fetch(address);
  else if (t.words.size() < total)
    served = server_->check_send(address);
  else
    served = server_->serve_send(address, t.words);
  if (!served.ours) {
    r.answer = build_reaction(error_number_, {});
    return r;
  }
  // A server that reports success but gives the wrong number of words is answered with
  // kRk512RequestError. The slices cut from the words below rely on this count.
  if (served.error != kRk512Ok || (fetch && served.words.size() != total)) {
    const std::uint8_t error = served.error != kRk512Ok ? served.error : kRk512RequestError;
    r.answer = build_reaction(error, {});
    char text[16];
    std::snprintf(text, sizeof text, "0x%02X", error);
    r.event = partner_job_text(fetch, address) + " refused with " + text;
    return r;
  }
  Continuation c;
  c.fetch = fetch;
  c.command = t.command;
  c.area_letter = t.area;
  c.address = address;
  if (fetch) {
    c.words = std::move(served.words);
    c.done = full_telegram_words(total);
    // The answer is built before c is moved away, as the span points into c.words.
    r.answer = build_reaction(kRk512Ok, std::span(c.words).first(c.done));
    // A FETCH that fits one telegram leaves nothing to remember.
    if (c.done < total) {
      r.event = partner_job_text(true, address) + ": all words taken at once";
      continuation_ = std::move(c);
    }
    return r;
  }
  r.answer = build_reaction(kRk512Ok, {});
  if (t.words.size() < total) {
    c.words = t.words;
    c.words.reserve(total);
    continuation_ = std::move(c);
  } else if (total > 0) {
    r.event = partner_job_text(false, address) + ": stored";
  }
  return r;
}

// Relies on server_ being set: continuation_ is filled only by first_telegram(), which route()
// calls only with a server. While it is filled, fewer than total words are done, so the
// subtractions below do not wrap.
Routing Rk512Responder::continuation(const ParsedTelegram& parsed) {
  Routing r;
  r.kind = Routing::Kind::kAnswer;
  const Telegram& t = parsed.telegram;
  // Bytes 3 and 4 repeat those of the first telegram; anything else (or no
  // first telegram at all) is out of sequence.
  if (!continuation_ || (parsed.ok() && (continuation_->command != t.command ||
                                         continuation_->area_letter != t.area))) {
    // An unreadable continuation skips the comparison and gets the length error below, provided a
    // job is open.
    r.event = drop_continuation();
    r.answer = build_reaction(kRk512BadContinuation, {}, true);
    return r;
  }
  Continuation& c = *continuation_;
  const std::size_t total = static_cast<std::size_t>(c.address.dwanz);
  // A SEND may bring fewer words than are left, but not more: with 30 of 50 in, 21 further words
  // end the job.
  if (!parsed.ok() || (!c.fetch && t.words.size() > total - c.words.size())) {
    r.event = drop_continuation();
    r.answer = build_reaction(kRk512BadLength, {}, true);
    return r;
  }
  if (c.fetch) {
    const std::size_t n = full_telegram_words(total - c.done);
    r.answer = build_reaction(kRk512Ok, std::span(c.words).subspan(c.done, n), true);
    // Advances as soon as the answer is built, so the next continuation gets the words that
    // follow.
    c.done += n;
    // After this reset c refers to nothing, so the function must return without touching it.
    if (c.done == total) continuation_.reset();
    return r;
  }
  c.words.insert(c.words.end(), t.words.begin(), t.words.end());
  if (c.words.size() < total) {
    r.answer = build_reaction(kRk512Ok, {}, true);
    return r;
  }
  // The last telegram is in: the whole SEND goes to the server now.
  const Continuation whole = std::move(c);
  // Cleared before the server is called, so the job counts as over whatever the server answers.
  // From here only whole may be used, not c.
  continuation_.reset();
  const Served served = server_->serve_send(whole.address, whole.words);
  // The server may disown the block now although check_send() accepted it; the partner then gets
  // the configured number.
  const std::uint8_t error = served.ours ? served.error : error_number_;
  r.answer = build_reaction(error, {}, true);
  char text[16];
  std::snprintf(text, sizeof text, "0x%02X", error);
  r.event = partner_job_text(false, whole.address) +
            (error == kRk512Ok ? std::string(": stored") : std::string(" refused with ") + text);
  return r;
}

}  // namespace rk512::line
