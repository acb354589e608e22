/*
 * Turns each parsed telegram of the host into an Answer and moves the words between telegram and
 * memory. answer() sorts out unreadable telegrams and hands the others to first_telegram() or
 * continuation(). A first telegram must pass check(); if its job needs more telegrams, the rest is
 * kept in continuation_, the one job that can be open at a time. Each continuation takes up from
 * there until no words remain. own_command() and own_reaction() serve the controller's own
 * telegrams and touch neither continuation_ nor the flags.
 */
#include "plc_partner.h"

#include <algorithm>

namespace rk512::plcsim {

namespace {

// RK512 error numbers the controller answers with, beyond the line library's.
using error_numbers::kRk512AreaError;
using error_numbers::kRk512CpuStop;
using error_numbers::kRk512FlagSet;

Answer reaction(Answer::Kind kind, std::uint8_t error, bool continuation,
                std::span<const std::uint16_t> words = {}) {
  Answer a;
  a.kind = kind;
  a.error = error;
  a.reaction = line::build_reaction(error, words, continuation);
  return a;
}

}  // namespace

// The limit is held to at least 2 bytes before it is halved, so a reply carries at least one word
// and a FETCH always moves on. An odd limit rounds down: 7 bytes give 3 words.
Partner::Partner(Memory* memory, const Scenario& scenario, std::size_t max_data_bytes,
                 Clock::time_point now)
    : memory_(memory),
      scenario_(scenario),
      chunk_words_(std::clamp<std::size_t>(max_data_bytes, 2, line::kMaxTelegramData) / 2) {
  for (const std::uint16_t flag : scenario_.preset_flags)
    flags_[flag] = now + std::chrono::milliseconds(scenario_.flag_ms);
}

Answer Partner::answer(const line::ParsedTelegram& parsed, Clock::time_point now) {
  const line::Telegram& t = parsed.telegram;
  const bool continuation = t.kind == line::TelegramKind::kContinuation;
  if (!parsed.ok()) {
    // A broken continuation ends the job it belonged to.
    if (continuation) {
      continuation_.reset();
      return reaction(Answer::Kind::kBad, line::kRk512BadLength, true);
    }
    // Unlike a broken continuation, this leaves a job that is under way open.
    const std::uint8_t error = parsed.error == line::TelegramError::kBadHeader
                                   ? line::kRk512HeaderError
                                   : line::kRk512BadLength;
    return reaction(Answer::Kind::kBad, error, false);
  }
  // The local bool hides the method of the same name, hence this->.
  return continuation ? this->continuation(t) : first_telegram(t, now);
}

Answer Partner::first_telegram(const line::Telegram& t, Clock::time_point now) {
  // A new job: whatever half-finished one there was is given up.
  continuation_.reset();
  if (!t.is_fetch() && !t.is_send())
    return reaction(Answer::Kind::kBad, line::kRk512BadCommand, false);
  const Answer::Kind kind = t.is_fetch() ? Answer::Kind::kFetch : Answer::Kind::kSend;
  if (t.area != line::kAreaDb && t.area != line::kAreaDx && t.command != line::kCmdSendDx)
    return reaction(kind, line::kRk512RequestError, false);
  // Refused ahead of check(), so that a job without words sets no flag.
  if (t.count == 0) return reaction(kind, line::kRk512RequestError, false);
  const char area = t.is_dx() ? 'X' : 'D';
  // The last gate, because passing it may set the coordination flag; a telegram refused further up
  // must leave the flags as they were.
  const std::uint8_t error = check(area, t.dbnr, t.dwnr, t.count, t, now);
  if (error != 0) return reaction(kind, error, false);

  Continuation c;
  c.fetch = t.is_fetch();
  c.command = t.command;
  c.area_letter = t.area;
  c.area = area;
  c.dbnr = t.dbnr;
  c.next = t.dwnr;
  c.remaining = t.count;
  if (c.fetch) {
    // Counting words go up before any are taken, so the host reads the new value. This happens
    // once per job, also for a word that only a later continuation carries. A job on DW10 with 5
    // words counts those at 10 to 14; 65535 goes on to 0.
    for (const auto& counted : scenario_.count_reads) {
      const auto at = static_cast<std::size_t>(counted.dwnr);
      std::vector<std::uint16_t> word;
      if (counted.area == area && counted.dbnr == c.dbnr && at >= c.next &&
          at < c.next + c.remaining && memory_->read(area, c.dbnr, at, 1, &word)) {
        ++word[0];
        memory_->write(area, c.dbnr, at, word);
      }
    }
    const std::vector<std::uint16_t> words = take_words(&c);
    // With 64 words per reply, a FETCH of 100 sends 64 now and leaves 36 open.
    if (c.remaining > 0) continuation_ = c;
    return reaction(kind, line::kRk512Ok, false, words);
  }
  memory_->write(area, c.dbnr, c.next, t.words);
  // Kept because next moves on with each telegram; acked() needs both ends to work out the count.
  c.first = c.next;
  c.hash = hash_words(t.words);
  c.next += t.words.size();
  c.remaining -= t.words.size();
  Answer a = reaction(kind, line::kRk512Ok, false);
  if (c.remaining > 0)
    continuation_ = c;
  else
    a.write_done = acked(c);
  return a;
}

Answer Partner::continuation(const line::Telegram& t) {
  const Answer::Kind kind =
      t.is_fetch() ? Answer::Kind::kFetchContinuation : Answer::Kind::kSendContinuation;
  // Bytes 3 and 4 repeat those of the first telegram; anything else (or no
  // first telegram at all) is out of sequence.
  if (!continuation_ || continuation_->command != t.command ||
      continuation_->area_letter != t.area) {
    // A telegram out of sequence also ends the open job, so even a correct continuation after it
    // is refused and the host has to start again.
    continuation_.reset();
    return reaction(kind, line::kRk512BadContinuation, true);
  }
  Continuation& c = *continuation_;
  if (c.fetch) {
    const std::vector<std::uint16_t> words = take_words(&c);
    if (c.remaining == 0) continuation_.reset();
    return reaction(kind, line::kRk512Ok, true, words);
  }
  // Nothing of this telegram is stored, but the words of the earlier ones stay in the block.
  if (t.words.size() > c.remaining) {
    continuation_.reset();
    return reaction(kind, line::kRk512BadLength, true);
  }
  memory_->write(c.area, c.dbnr, c.next, t.words);
  // Carries on from the hash so far, so that the result covers the words of the whole job in
  // order.
  c.hash = hash_words(t.words, c.hash);
  c.next += t.words.size();
  c.remaining -= t.words.size();
  Answer a = reaction(kind, line::kRk512Ok, true);
  if (c.remaining == 0) {
    // Must come before the reset, as c refers to the object inside continuation_.
    a.write_done = acked(c);
    continuation_.reset();
  }
  return a;
}

// Meant for a finished SEND: first 10 and next 110 give a count of 100.
AckedWrite Partner::acked(const Continuation& c) {
  AckedWrite w;
  w.area = c.area;
  w.dbnr = c.dbnr;
  w.dwnr = static_cast<std::uint32_t>(c.first);
  w.count = static_cast<std::uint32_t>(c.next - c.first);
  w.hash = c.hash;
  return w;
}

// Takes the next reply's words and moves the job on. At 64 words per reply, a job of 150 goes out
// as 64, 64 and 22.
std::vector<std::uint16_t> Partner::take_words(Continuation* c) {
  const std::size_t n = std::min(chunk_words_, c->remaining);
  std::vector<std::uint16_t> words;
  memory_->read(c->area, c->dbnr, c->next, n, &words);  // checked with the first telegram
  c->next += n;
  c->remaining -= n;
  return words;
}

// The order decides which number the host sees: stop comes before a scripted error, and that
// before the block's existence and length. The flag comes last, so only a job that goes ahead sets
// it.
std::uint8_t Partner::check(char area, int dbnr, std::size_t dwnr, std::size_t count,
                            const line::Telegram& t, Clock::time_point now) {
  if (scenario_.stop) return kRk512CpuStop;
  // The last --error that names the block wins.
  std::uint8_t scripted = 0;
  for (const BlockError& e : scenario_.errors)
    if (e.blocks.area == area && dbnr >= e.blocks.first && dbnr <= e.blocks.last)
      scripted = e.error;
  if (scripted != 0) return scripted;
  const std::size_t length = memory_->length(area, dbnr);
  if (length == 0) return line::kRk512NoSuchBlock;
  if (dwnr + count > length) return kRk512AreaError;
  if (t.has_flag()) {
    // Flag 10.3 becomes 10 << 4 | 3 = 163, the form the scenario's flags have; the mask drops the
    // upper half of cpu_kmbit.
    const auto flag = static_cast<std::uint16_t>(t.kmbyte << 4 | (t.cpu_kmbit & 0x0F));
    const auto it = flags_.find(flag);
    // A flag whose time is over counts as clear though its entry stays in the map; the next job
    // that sets it overwrites the time.
    if (it != flags_.end() && now < it->second) return kRk512FlagSet;
    // The job goes ahead and sets the flag; the program clears it later.
    if (scenario_.flag_ms > 0) flags_[flag] = now + std::chrono::milliseconds(scenario_.flag_ms);
  }
  return 0;
}

std::vector<std::uint8_t> Partner::own_command(const OwnTelegram& own) {
  DataAddress a;
  a.dwtyp = own.area == 'X' ? 'X' : 'D';
  a.dbnr = own.dbnr;
  a.dwnr = own.dwnr;
  a.dwanz = own.count;
  std::vector<std::uint16_t> words;
  if (!own.fetch && !memory_->read(own.area, own.dbnr, own.dwnr, own.count, &words))
    words.assign(own.count, 0);  // a block it does not hold: zeros
  return line::build_command(own.fetch ? JobKind::kFetch : JobKind::kWrite, a, words);
}

// Only a FETCH answered without error changes memory. write() stores all the words or none, so a
// reply that does not fit the block leaves it alone.
void Partner::own_reaction(const OwnTelegram& own, const line::Telegram& r) {
  if (own.fetch && r.error == line::kRk512Ok && !r.words.empty())
    memory_->write(own.area, own.dbnr, own.dwnr, r.words);
}

}  // namespace rk512::plcsim
