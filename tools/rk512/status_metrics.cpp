/*
 * Turns snapshots of a server's status words into three kinds of output: rates over an interval,
 * the last error as a line or JSON, and a Prometheus text exposition. The functions keep no state
 * between calls; a caller who wants rates over an interval passes in the earlier snapshot. Each
 * public function first tests that the snapshot is whole before it reads counters, and leaves out
 * or dashes figures that belong to the second layout when the server lacks it. The rate line is
 * built on the rate calculation, and the exposition is gathered by family before it is printed.
 */
#include "status_metrics.h"

#include <cinttypes>
#include <cstdio>
#include <vector>

#include "output.h"
#include "status_causes.h"

namespace rk512::tool {

namespace st = shm::status;

namespace {

// Offsets are the st:: constants; slot() turns one into an index into the words. No check is made
// here, so callers establish with whole() that the words hold a usable set.
std::uint32_t word(const Snapshot& s, std::size_t offset) {
  return s.words[st::slot(offset)];
}
// kUnused marks a word the server does not fill. Printing it unchecked would show a huge number
// where there is no figure.
bool used(const Snapshot& s, std::size_t offset) {
  return word(s, offset) != st::kUnused;
}
// The gate for reading counters: a segment, a published status and a consistent copy. Without the
// last, words from different moments could be mixed, for example the two halves of the busy time.
bool whole(const Snapshot& s) {
  return s.segment && s.status_published && s.status_consistent;
}

// The high word is widened before the shift, because shifting a 32-bit value by 32 is undefined.
// High 1 and low 5 give 4294967301 us.
std::uint64_t busy_us(const Snapshot& s) {
  return std::uint64_t{word(s, st::kBusyUsHigh)} << 32 | word(s, st::kBusyUsLow);
}

// How far a counter went; it runs from 0xFFFFFFFE on to 0.
std::uint64_t advance(std::uint32_t before, std::uint32_t now) {
  // kUnused is skipped as a count, so it is also the length of one cycle. From 0xFFFFFFFE to 1 is
  // 1 + 1 = 2 steps: first to 0, then to 1. Only one wrap between two looks can be recognised.
  return now >= before ? std::uint64_t{now} - before : std::uint64_t{now} + (st::kUnused - before);
}

// The counter's advance since earlier, or since the start (from 0).
std::uint64_t advance_of(const Snapshot& later, const Snapshot* earlier, std::size_t offset) {
  return advance(earlier != nullptr ? word(*earlier, offset) : 0, word(later, offset));
}

constexpr std::size_t kDone[] = {st::kFetchesDone, st::kWritesDone, st::kPollReadsDone};
// Refused requests are left out on purpose: these are the failures added to the finished jobs to
// get the number of jobs that took controller time.
constexpr std::size_t kFailedOnTheController[] = {st::kFailedController, st::kFailedLineTimeout,
                                                  st::kFailedLineError};

// Takes the error word shifted right by 16. An unknown kind gives "?", never null, so callers may
// append the result to a string directly.
const char* kind_name(std::uint32_t kind) {
  switch (kind) {
    case st::kFailedFetch:
      return "fetch";
    case st::kFailedWrite:
      return "write";
    case st::kFailedPollRead:
      return "poll read";
    case st::kRefusedRequest:
      return "request refused by the server's checks";
  }
  return "?";
}

std::string fixed(double value, int decimals) {
  char text[48];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// Microseconds as seconds, exactly: "12.000345".
std::string seconds_of_us(std::uint64_t us) {
  char text[48];
  // Integer division and remainder keep every microsecond, where a double would round large
  // totals. The padding to six digits matters: 12000345 us has remainder 345, which must read
  // .000345 and not .345.
  std::snprintf(text, sizeof text, "%" PRIu64 ".%06" PRIu64, us / 1000000, us % 1000000);
  return text;
}

}  // namespace

// Every return of nullopt sets *why first, so why must not be null. The checks run in order: whole
// sets, same server run, positive interval; the divisions below rely on the last one.
std::optional<Rates> rates_between(const Snapshot& later, const Snapshot* earlier,
                                   std::string* why) {
  if (!whole(later) || (earlier != nullptr && !whole(*earlier))) {
    *why = "no whole set of counters";
    return std::nullopt;
  }
  Rates r;
  r.since_start = earlier == nullptr;
  if (earlier != nullptr) {
    // Counters of two runs cannot be subtracted: a restart from 0 would look like a wrap in
    // advance(). Both values are compared because a process id can be reused and the start time
    // has only whole seconds.
    if (earlier->server_pid != later.server_pid ||
        word(*earlier, st::kStarted) != word(later, st::kStarted)) {
      *why = "the server started again since the last refresh";
      return std::nullopt;
    }
    r.seconds = std::chrono::duration<double>(later.taken - earlier->taken).count();
  } else {
    // Subtracting as doubles lets a start time ahead of the wall clock come out negative, so the
    // check below catches it.
    r.seconds = static_cast<double>(later.wall) - static_cast<double>(word(later, st::kStarted));
  }
  if (r.seconds <= 0) {
    *why = "no time has passed";
    return std::nullopt;
  }
  // done counts finished jobs, to_controller adds those that failed there. With 8 done, 2 failed
  // on the controller and 5 refused in 1 s, jobs_per_s is 8 and the mean job time is taken over
  // 10.
  std::uint64_t done = 0, to_controller = 0;
  for (const std::size_t offset : kDone) done += advance_of(later, earlier, offset);
  to_controller = done;
  for (const std::size_t offset : kFailedOnTheController)
    to_controller += advance_of(later, earlier, offset);
  r.jobs_per_s = static_cast<double>(done) / r.seconds;
  const auto per_s = [&](std::size_t offset) {
    return static_cast<double>(advance_of(later, earlier, offset)) / r.seconds;
  };
  r.refused_per_s = per_s(st::kFailedRefused);
  r.controller_per_s = per_s(st::kFailedController);
  r.line_timeout_per_s = per_s(st::kFailedLineTimeout);
  r.line_error_per_s = per_s(st::kFailedLineError);
  // Both looks need the second layout, or there is no busy time to subtract. Otherwise the two
  // optionals stay empty and rates_line prints "-" for them.
  if (has_layout2(later) && (earlier == nullptr || has_layout2(*earlier))) {
    const std::uint64_t before = earlier != nullptr ? busy_us(*earlier) : 0;
    // Unlike the 32-bit counters, this total is not treated as wrapping: a smaller later value
    // counts as 0 instead of underflowing.
    const std::uint64_t busy = busy_us(later) >= before ? busy_us(later) - before : 0;
    const double share = static_cast<double>(busy) / (r.seconds * 1e6);
    // A job of 5 s that ends within a 1 s interval gives a share of 5, shown as 1. The mean below
    // uses the uncapped time.
    r.busy_share = share > 1 ? 1 : share;  // a job's time lands when it ends
    if (to_controller > 0) r.mean_job_us = static_cast<double>(busy) / to_controller;
  }
  return r;
}

std::string rates_line(const Snapshot& later, const Snapshot* earlier) {
  std::string why;
  const std::optional<Rates> r = rates_between(later, earlier, &why);
  if (!r) return "rates       - (" + why + ")\n";
  std::string line = "rates       ";
  line += r->since_start ? "since the start" : "over the last " + fixed(r->seconds, 1) + " s";
  line += ": jobs " + fixed(r->jobs_per_s, 1) + "/s; failed/s refused " +
          fixed(r->refused_per_s, 1) + ", controller " + fixed(r->controller_per_s, 1) +
          ", line timeout " + fixed(r->line_timeout_per_s, 1) + ", line error " +
          fixed(r->line_error_per_s, 1);
  // Reading the word is sound here because a result from rates_between implies that later is
  // whole.
  const bool line_kind = word(later, st::kController) != st::kSimulation;
  line += std::string("; ") + (line_kind ? "line" : "controller") + " busy " +
          (r->busy_share ? fixed(*r->busy_share * 100, 1) + " %" : std::string("-"));
  line += ", mean job time " +
          (r->mean_job_us ? fixed(*r->mean_job_us / 1000, 3) + " ms" : std::string("-"));
  return line + "\n";
}

std::string last_error_line(const Snapshot& s) {
  if (!whole(s) || !has_layout2(s)) return "last error  - (not published by this server)\n";
  const std::uint32_t error = word(s, st::kLastError);
  // Either sign means no error: a time of 0 or the kNoError value. Both are tested before the word
  // is taken apart.
  if (word(s, st::kLastErrorTime) == 0 || error == st::kNoError) return "last error  none\n";
  // The word holds the kind from bit 16 up, stat3964 in bits 8 to 15 and stat512 in the low byte.
  // The low half 0x1100 gives stat3964 17 and stat512 0.
  const unsigned stat3964 = error >> 8 & 0xFF, stat512 = error & 0xFF;
  return "last error  " + time_text(word(s, st::kLastErrorTime)) + ", " + kind_name(error >> 16) +
         ", stat3964 " + std::to_string(stat3964) + ", stat512 " + std::to_string(stat512) + ": " +
         causes::job_cause(stat3964, stat512) + "\n";
}

// Applies the same tests and decoding as last_error_line, so the two must change together. The
// time stays a number here instead of text.
Json last_error_json(const Snapshot& s) {
  if (!whole(s) || !has_layout2(s)) return nullptr;
  const std::uint32_t error = word(s, st::kLastError);
  if (word(s, st::kLastErrorTime) == 0 || error == st::kNoError) return nullptr;
  const unsigned stat3964 = error >> 8 & 0xFF, stat512 = error & 0xFF;
  return Json{{"time", word(s, st::kLastErrorTime)},
              {"kind", kind_name(error >> 16)},
              {"stat3964", stat3964},
              {"stat512", stat512},
              {"cause", causes::job_cause(stat3964, stat512)}};
}

// ---- Prometheus --------------------------------------------------------------------

namespace {

// A label value with backslash, double quote and newline escaped.
std::string label_value(const std::string& text) {
  // One pass over the input, so a backslash added for escaping is not itself escaped again.
  std::string out;
  for (const char c : text) {
    if (c == '\\' || c == '"')
      out += std::string("\\") + c;
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

// Families in the order of their first sample, each sample under its own.
class Exposition {
 public:
  explicit Exposition(const std::string& line) : line_("line=\"" + label_value(line) + "\"") {}

  // Type and help count only at the first sample of a name; later calls just add a sample. Only
  // the line's name is escaped, so labels must arrive already quoted and escaped.
  void add(const char* name, const char* type, const char* help, const std::string& value,
           const std::string& labels = "") {
    Family* family = nullptr;
    for (Family& f : families_)
      if (f.name == name) family = &f;
    if (family == nullptr) {
      families_.push_back({name, type, help, {}});
      // The pointer is used at once, before another push_back could move the families.
      family = &families_.back();
    }
    family->samples.push_back(family->name + "{" + line_ + (labels.empty() ? "" : "," + labels) +
                              "} " + value);
  }

  std::string text() const {
    std::string out;
    for (const Family& f : families_) {
      out += "# HELP " + f.name + " " + f.help + "\n# TYPE " + f.name + " " + f.type + "\n";
      for (const std::string& sample : f.samples) out += sample + "\n";
    }
    return out;
  }

 private:
  struct Family {
    std::string name, type, help;
    std::vector<std::string> samples;
  };
  std::string line_;
  std::vector<Family> families_;
};

struct CounterField {
  std::size_t offset;
  const char* name;
  const char* help;
};

constexpr CounterField kLineCounters[] = {
    {st::kRetries, "rk512_line_retries_total", "Blocks sent again on the line."},
    {st::kNaks, "rk512_line_naks_total", "NAKs received on the line."},
    {st::kBccErrors, "rk512_line_bcc_errors_total",
     "Received blocks with a wrong block check character."},
    {st::kLateReactionsDropped, "rk512_line_late_reactions_dropped_total",
     "Reactions that came after their job had ended, dropped."},
    {st::kOwnTelegramsAnswered, "rk512_line_own_telegrams_answered_total",
     "Telegrams the controller started itself, answered."},
};

// The result goes into a label unescaped, so these names must stay free of quotes, backslashes and
// newlines.
const char* controller_label(std::uint32_t kind) {
  switch (kind) {
    case st::kSimulation:
      return "simulation";
    case st::kSerial:
      return "serial";
    case st::kTcp:
      return "tcp";
  }
  return "unknown";
}

}  // namespace

std::string prometheus_text(const Snapshot& s, const std::string& line_label) {
  Exposition e(line_label);
  const bool running = s.segment && s.state == ServerState::kRunning;
  e.add("rk512_up", "gauge",
        "1 while the server of the line runs, 0 when none does (no segment, gone, shutting down).",
        running ? "1" : "0");
  // A running server without a whole set gives rk512_up 1 alone, since no counter can be relied
  // on.
  if (!running || !whole(s)) return e.text();

  e.add("rk512_server_start_time_seconds", "gauge",
        "When the server started, seconds since 1970 UTC.", std::to_string(word(s, st::kStarted)));
  // One byte for each part of the version: 0x00010203 becomes "1.2.3".
  const std::uint32_t v = word(s, st::kVersion);
  e.add("rk512_server_info", "gauge", "The server's version and controller, as labels.", "1",
        "version=\"" + std::to_string(v >> 16 & 0xFF) + "." + std::to_string(v >> 8 & 0xFF) + "." +
            std::to_string(v & 0xFF) + "\",controller=\"" +
            controller_label(word(s, st::kController)) + "\"");
  e.add("rk512_segment_attached", "gauge",
        "Processes attached to the server's segment, the server included.",
        std::to_string(s.attached));
  e.add("rk512_blocks_handed_out", "gauge", "Job blocks handed out to clients.",
        std::to_string(s.blocks.size()));

  const char* done_help = "Jobs the controller carried out, by kind (a poll counts each read).";
  e.add("rk512_jobs_done_total", "counter", done_help, std::to_string(word(s, st::kFetchesDone)),
        "kind=\"fetch\"");
  e.add("rk512_jobs_done_total", "counter", done_help, std::to_string(word(s, st::kWritesDone)),
        "kind=\"write\"");
  e.add("rk512_jobs_done_total", "counter", done_help, std::to_string(word(s, st::kPollReadsDone)),
        "kind=\"poll_read\"");
  const char* failed_help =
      "Jobs that failed, by cause: refused by the server's checks, by the controller (an RK512 "
      "error number), lost to a line timeout or to another line error.";
  const std::pair<std::size_t, const char*> failed[] = {
      {st::kFailedRefused, "refused"},
      {st::kFailedController, "controller"},
      {st::kFailedLineTimeout, "line_timeout"},
      {st::kFailedLineError, "line_error"},
  };
  for (const auto& [offset, cause] : failed)
    e.add("rk512_jobs_failed_total", "counter", failed_help, std::to_string(word(s, offset)),
          std::string("cause=\"") + cause + "\"");
  // Without the second layout these families are absent, so a missing figure is not mistaken for
  // 0.
  if (has_layout2(s)) {
    e.add("rk512_controller_busy_seconds_total", "counter",
          "Time the controller (the line, or the simulation) spent on jobs.",
          seconds_of_us(busy_us(s)));
    e.add("rk512_last_error_timestamp_seconds", "gauge",
          "When the last job failed or request was refused, seconds since 1970 UTC; 0: none yet.",
          std::to_string(word(s, st::kLastErrorTime)));
  }

  // Line state, down time, reopen attempts and the line counters are each tested for kUnused, and
  // those the server does not fill are left out. The down time appears only while the line is
  // down.
  if (used(s, st::kLineState)) {
    const bool up = word(s, st::kLineState) == st::kLineUp;
    e.add("rk512_line_up", "gauge", "1 while the line to the controller is open, 0 while down.",
          up ? "1" : "0");
    if (!up && used(s, st::kLineDownSince))
      e.add("rk512_line_down_since_timestamp_seconds", "gauge",
            "When the line went down, seconds since 1970 UTC.",
            std::to_string(word(s, st::kLineDownSince)));
  }
  if (used(s, st::kReopenAttempts))
    e.add("rk512_line_reopen_attempts", "gauge",
          "Attempts to open the line again since it went down.",
          std::to_string(word(s, st::kReopenAttempts)));
  for (const CounterField& c : kLineCounters)
    if (used(s, c.offset)) e.add(c.name, "counter", c.help, std::to_string(word(s, c.offset)));

  e.add("rk512_poll_jitter_last_seconds", "gauge",
        "How late the last poll read went to the controller after its slot in the raster.",
        seconds_of_us(word(s, st::kJitterLastUs)));
  e.add("rk512_poll_jitter_mean_seconds", "gauge",
        "How late poll reads went to the controller, the mean since the start.",
        seconds_of_us(word(s, st::kJitterMeanUs)));
  e.add("rk512_poll_jitter_max_seconds", "gauge",
        "How late poll reads went to the controller, the largest since the start.",
        seconds_of_us(word(s, st::kJitterMaxUs)));
  return e.text();
}

}  // namespace rk512::tool
