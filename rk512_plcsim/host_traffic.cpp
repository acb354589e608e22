/*
 * Parses the descriptions of the controller's own jobs towards the host and runs those jobs, one
 * at a time. start picks a due job and returns its first telegram; reaction takes each answer and
 * hands back the next telegram until the job ends. delivered and broken_off tell it what became of
 * the line in between. All of them work on current_, the job in flight, and on state_, which runs
 * parallel to jobs_. A SEND's sequence number moves on only when the host acknowledged the data
 * set or may have stored it.
 */
#include "host_traffic.h"

#include <cerrno>
#include <cinttypes>
#include <cstdlib>

#include "host_data_set.h"
#include "line_settings.h"

namespace rk512::plcsim {

namespace {

constexpr long kMaxIntervalMs = 3600000;

bool whole_number(const std::string& text, long low, long high, long* value) {
  // strtol itself would accept leading blanks and a sign, so the first character must be a digit.
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  // strtol sets errno on overflow but does not clear it on success.
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < low || v > high) return false;
  *value = v;
  return true;
}

// Keeps empty parts, so "a::b" gives three, and returns at least one part even for an empty text.
std::vector<std::string> split_colons(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(':', start);
    parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

// A flag holds the byte above the low four bits and the bit within them: 0xA3 is 10.3.
std::string flag_text(std::uint16_t flag) {
  return std::to_string(flag >> 4) + "." + std::to_string(flag & 0x0F);
}

}  // namespace

// Builds the job in a local copy and stores it in *job only after every part has passed, so a
// failure leaves *job as it was.
bool parse_host_job(const std::string& text, bool fetch, HostJob* job, std::string* error) {
  const std::vector<std::string> parts = split_colons(text);
  if (parts.size() != 4 && parts.size() != 5) {
    *error = "takes BLOCK:DW:COUNT:INTERVAL_MS[:BYTE.BIT], e.g. DB200:DW0:64:100:10.3, not \"" +
             line::printable(text) + "\"";
    return false;
  }
  HostJob j;
  j.fetch = fetch;
  std::string block = parts[0];
  std::size_t at = 0;
  // The two-letter forms come first: DB200 also begins with D, and the shorter match would leave
  // "B200" as the number. D200 means the same block as DB200.
  if (block.rfind("DB", 0) == 0 || block.rfind("DX", 0) == 0) {
    j.area = block[1] == 'X' ? 'X' : 'D';
    at = 2;
  } else if (!block.empty() && (block[0] == 'D' || block[0] == 'X')) {
    j.area = block[0];
    at = 1;
  }
  long n = 0;
  // The line carries the block's number in one byte.
  if (at == 0 || !whole_number(block.substr(at), 0, 255, &n)) {
    *error = "the block is DB0 to DB255 or DX0 to DX255, not \"" + line::printable(block) + "\"";
    return false;
  }
  j.dbnr = static_cast<std::uint8_t>(n);
  const std::string dw = parts[1].rfind("DW", 0) == 0 ? parts[1].substr(2) : parts[1];
  if (!whole_number(dw, 0, 255, &n)) {
    *error = "DW is a first data word from 0 to 255, not \"" + line::printable(parts[1]) + "\"";
    return false;
  }
  j.dwnr = static_cast<std::uint8_t>(n);
  // The range must end within the block, so each word the start moves up takes one off the largest
  // count.
  const long most = static_cast<long>(kHostBlockWords) - j.dwnr;
  if (!whole_number(parts[2], 1, most, &n)) {
    *error = "COUNT is from 1 to " + std::to_string(most) +
             " words (up to the block's end), not \"" + line::printable(parts[2]) + "\"";
    return false;
  }
  j.count = static_cast<std::uint16_t>(n);
  if (!whole_number(parts[3], 1, kMaxIntervalMs, &n)) {
    *error = "INTERVAL_MS is from 1 to " + std::to_string(kMaxIntervalMs) + ", not \"" +
             line::printable(parts[3]) + "\"";
    return false;
  }
  j.interval_ms = static_cast<std::uint32_t>(n);
  if (parts.size() == 5) {
    const std::size_t dot = parts[4].find('.');
    long byte = 0, bit = 0;
    if (dot == std::string::npos || !whole_number(parts[4].substr(0, dot), 0, 254, &byte) ||
        !whole_number(parts[4].substr(dot + 1), 0, 7, &bit)) {
      *error = "the flag is BYTE.BIT (0 to 254, 0 to 7), not \"" + line::printable(parts[4]) + "\"";
      return false;
    }
    j.flag = static_cast<std::uint16_t>(byte << 4 | bit);
  }
  *job = j;
  return true;
}

std::string describe_host_job(const HostJob& j) {
  std::string text = std::string(j.fetch ? "FETCH" : "SEND") + (j.area == 'X' ? " DX" : " DB") +
                     std::to_string(j.dbnr) + " DW" + std::to_string(j.dwnr) + " " +
                     std::to_string(j.count) + (j.count == 1 ? " word" : " words") + " every " +
                     std::to_string(j.interval_ms) + " ms";
  if (j.flag) text += ", flag " + flag_text(*j.flag);
  return text;
}

// The first run of each job comes one interval after now, not at once. state_ takes its size from
// jobs_, which must be initialised first because jobs has been moved from by then.
HostTraffic::HostTraffic(std::vector<HostJob> jobs, Clock::time_point now)
    : jobs_(std::move(jobs)), state_(jobs_.size()) {
  for (std::size_t i = 0; i < jobs_.size(); ++i)
    state_[i].due = now + std::chrono::milliseconds(jobs_[i].interval_ms);
}

// While held, each job counts as due one interval later than its deadline. start applies the same
// delay, so the two must change together. Empty when there are no jobs.
std::optional<HostTraffic::Clock::time_point> HostTraffic::next_due(bool held) const {
  std::optional<Clock::time_point> due;
  for (std::size_t i = 0; i < jobs_.size(); ++i) {
    const Clock::time_point t =
        state_[i].due +
        (held ? std::chrono::milliseconds(jobs_[i].interval_ms) : Clock::duration{});
    if (!due || t < *due) due = t;
  }
  return due;
}

std::optional<std::vector<std::uint8_t>> HostTraffic::start(Clock::time_point now, bool held) {
  if (current_) return std::nullopt;
  std::optional<std::size_t> pick;
  for (std::size_t i = 0; i < jobs_.size(); ++i) {
    const auto wait = held ? std::chrono::milliseconds(jobs_[i].interval_ms) : Clock::duration{};
    if (state_[i].due + wait > now) continue;
    // The longest overdue job goes first; on a tie the one listed earlier wins.
    if (!pick || state_[i].due < state_[*pick].due) pick = i;
  }
  if (!pick) return std::nullopt;
  const HostJob& job = jobs_[*pick];
  JobState& s = state_[*pick];
  // Absolute deadlines: the interval does not drift; one missed is skipped.
  const std::chrono::milliseconds interval(job.interval_ms);
  // With an interval of 100, a job due at 1000 and started at 1030 is next due at 1100. Started at
  // 1250, it would still be late at 1100 and is set to 1350.
  s.due += interval;
  if (s.due <= now) s.due = now + interval;

  InFlight f;
  f.job = *pick;
  if (!job.fetch) {
    // A repeat keeps s.sequence, from which make_data_set builds the same words again.
    if (s.repeat) ++s.counts.repeated;
    s.repeat = false;
    f.words = make_data_set(s.sequence, job.count);
  }
  current_ = std::move(f);
  return next_telegram();
}

// Needs a job in current_. The first telegram carries the address and the whole count, later ones
// only command and area. For a SEND it also moves f.sent on, so each call must lead to one
// telegram on the line.
std::vector<std::uint8_t> HostTraffic::next_telegram() {
  InFlight& f = *current_;
  const HostJob& job = jobs_[f.job];
  ++state_[f.job].counts.telegrams;
  const std::uint8_t area = job.area == 'X' ? line::kAreaDx : line::kAreaDb;
  if (job.fetch) {
    if (!f.first) return line::build_continuation({line::kCmdFetch, area}, {});
    DataAddress a;
    a.dwtyp = job.area;
    a.dbnr = job.dbnr;
    a.dwnr = job.dwnr;
    a.dwanz = job.count;
    if (job.flag) {
      a.kmbyte = static_cast<std::uint8_t>(*job.flag >> 4);
      a.kmbit = static_cast<std::uint8_t>(*job.flag & 0x0F);
    }
    return line::build_command(JobKind::kFetch, a, {});
  }
  const std::size_t n = line::full_telegram_words(f.words.size() - f.sent);
  const std::span<const std::uint16_t> words = std::span(f.words).subspan(f.sent, n);
  f.sent += n;
  if (!f.first) return line::build_continuation({line::kCmdSend, area}, words);
  DataAddress a;
  a.dwtyp = job.area;
  a.dbnr = job.dbnr;
  a.dwnr = job.dwnr;
  a.dwanz = job.count;
  if (job.flag) {
    a.kmbyte = static_cast<std::uint8_t>(*job.flag >> 4);
    a.kmbit = static_cast<std::uint8_t>(*job.flag & 0x0F);
  }
  return line::build_command(JobKind::kWrite, a, words);
}

void HostTraffic::delivered() {
  if (!current_) return;
  InFlight& f = *current_;
  // f.sent reaches the end as soon as the last telegram is built; this call adds that it also got
  // through. broken_off decides by that difference.
  if (!jobs_[f.job].fetch && f.sent == f.words.size()) f.last_delivered = true;
}

void HostTraffic::broken_off() {
  if (!current_) return;
  // A copy, because the reset on the next line destroys the original.
  const InFlight f = *current_;
  current_.reset();
  JobState& s = state_[f.job];
  // A FETCH carries no data set, so there is no number to keep or pass over.
  if (jobs_[f.job].fetch) {
    ++s.counts.failed;
    return;
  }
  if (f.last_delivered) {
    // It may have been stored: going again under its number could hand
    // the host one data set twice.
    ++s.counts.unanswered;
    ++s.sequence;
  } else {
    // The host stores a SEND only with its last telegram: nothing moved.
    ++s.counts.failed;
    s.repeat = true;
  }
}

HostTraffic::Step HostTraffic::reaction(const line::Telegram& r) {
  Step step;
  if (!current_) {
    step.problem = "no job of ours waits for a reaction";
    return step;
  }
  InFlight& f = *current_;
  step.job = f.job;
  const HostJob& job = jobs_[f.job];
  JobState& s = state_[f.job];
  const line::TelegramKind expected =
      f.first ? line::TelegramKind::kReaction : line::TelegramKind::kContinuationReaction;
  // f.first stays true until the first good reaction has been handled, so it tells which kind is
  // due now.
  if (r.kind != expected) {
    step.problem = f.first ? "a continuation reaction to a first telegram"
                           : "a first reaction to a continuation";
    broken_off();
    return step;
  }
  if (r.error != line::kRk512Ok) {
    // Nothing moved: a SEND goes again with the same data set.
    ++s.counts.refused;
    ++s.counts.errors[r.error];
    if (!job.fetch) s.repeat = true;
    step.error = r.error;
    step.done = true;
    current_.reset();
    return step;
  }
  if (job.fetch) {
    // If 128 of 200 words have come, at most 72 may follow. An empty reaction is refused as well,
    // since it would bring the job no nearer to its end.
    const std::size_t left = job.count - f.words.size();
    if (r.words.empty() || r.words.size() > left) {
      step.problem = "a FETCH reaction with " + std::to_string(r.words.size()) + " words, " +
                     std::to_string(left) + " to come";
      broken_off();
      return step;
    }
    f.words.insert(f.words.end(), r.words.begin(), r.words.end());
    f.first = false;
    if (f.words.size() < job.count) {
      step.next = next_telegram();
      return step;
    }
    ++s.counts.done;
    // The words must be moved out before the reset, which destroys f.
    step.fetched = std::move(f.words);
    step.done = true;
    current_.reset();
    return step;
  }
  if (!r.words.empty()) {
    step.problem = "a SEND reaction with data";
    broken_off();
    return step;
  }
  f.first = false;
  // The host has accepted this telegram, but words remain; the job counts as done only after the
  // reaction to the last one.
  if (f.sent < f.words.size()) {
    step.next = next_telegram();
    return step;
  }
  ++s.counts.done;
  // Reports the number just acknowledged and leaves the following one for the next data set.
  step.acked = s.sequence++;
  step.done = true;
  current_.reset();
  return step;
}

void HostTraffic::print_counts(std::FILE* to) const {
  for (std::size_t i = 0; i < jobs_.size(); ++i) {
    const HostJobCounts& c = state_[i].counts;
    std::string errors;
    for (const auto& [number, count] : c.errors) {
      char text[32];
      // The separator goes before each entry but the first, giving for example "0x14 2, 0x32 1".
      std::snprintf(text, sizeof text, "%s0x%02X %" PRIu64, errors.empty() ? "" : ", ", number,
                    count);
      errors += text;
    }
    std::fprintf(to,
                 "host %s: %" PRIu64 " done, %" PRIu64 " refused%s%s%s, %" PRIu64
                 " unanswered, %" PRIu64 " failed, %" PRIu64 " repeated, %" PRIu64 " telegrams",
                 describe_host_job(jobs_[i]).c_str(), c.done, c.refused, errors.empty() ? "" : " (",
                 errors.c_str(), errors.empty() ? "" : ")", c.unanswered, c.failed, c.repeated,
                 c.telegrams);
    if (!jobs_[i].fetch)
      std::fprintf(to, ", next sequence %u", static_cast<unsigned>(state_[i].sequence));
    // Without a finished job there is no mean, and the division would be by zero.
    if (c.done > 0)
      std::fprintf(to, "; done in %.2f ms mean, %.2f ms max", c.done_ms_total / c.done,
                   c.done_ms_max);
    std::fprintf(to, "\n");
  }
}

}  // namespace rk512::plcsim
