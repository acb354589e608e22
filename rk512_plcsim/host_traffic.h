// The controller's scripted jobs on the host's data blocks (--host-send,
// --host-fetch): a SEND of a data set (host_data_set.h) or a FETCH, each at
// its interval, continued over as many telegrams as it needs, with or
// without a coordination flag. One job is on the line at a time, as
// reactions carry nothing to tell two apart. Pure: the time comes in, the
// telegrams go out as payloads, the reactions come back as telegrams.
//
// A SEND refused with an error number moved nothing at the host: the same
// data set (the same sequence number) goes again at the next interval, so
// that a flagged stream refused with 0x32 until the host took the last set
// loses none. A SEND whose last telegram was delivered and never answered
// may or may not have arrived: the next one has a new sequence number.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "rk512_telegram.h"

namespace rk512::plcsim {

struct HostJob {
  bool fetch = false;
  char area = 'D';  // 'D' DB, 'X' DX
  std::uint8_t dbnr = 0;
  std::uint8_t dwnr = 0;
  std::uint16_t count = 1;  // words, up to the block's end at word 2047
  std::uint32_t interval_ms = 1000;
  std::optional<std::uint16_t> flag;  // kmbyte << 4 | kmbit
};

inline constexpr std::size_t kHostBlockWords = 2048;

// BLOCK:DW:COUNT:INTERVAL_MS[:BYTE.BIT], e.g. DB200:DW0:64:100:10.3.
bool parse_host_job(const std::string& text, bool fetch, HostJob* job, std::string* error);
// "SEND DB200 DW0 64 words every 100 ms, flag 10.3"
std::string describe_host_job(const HostJob& job);

struct HostJobCounts {
  std::uint64_t done = 0;        // answered 0x00 in whole
  std::uint64_t refused = 0;     // answered with an error number
  std::uint64_t unanswered = 0;  // the last telegram delivered, no reaction
  std::uint64_t failed = 0;      // broken off before its last telegram was delivered
  std::uint64_t repeated = 0;    // SEND: a data set that went again after a refusal
  std::uint64_t telegrams = 0;   // handed to the line, continuations included
  std::map<std::uint8_t, std::uint64_t> errors;  // refusals by number
  // Of the jobs done: from the first telegram handed to the line (its STX)
  // to the last reaction received.
  double done_ms_total = 0;
  double done_ms_max = 0;
};

class HostTraffic {
 public:
  using Clock = std::chrono::steady_clock;

  // Each job is first due one interval after now; sequence numbers start at 1.
  HostTraffic(std::vector<HostJob> jobs, Clock::time_point now);

  bool empty() const { return jobs_.empty(); }
  bool in_flight() const { return current_.has_value(); }
  // When the next job falls due; with held, a job is due only once a whole
  // interval has passed over its time (a job held for a better moment goes
  // then anyway).
  std::optional<Clock::time_point> next_due(bool held = false) const;
  // The first telegram of the job due longest, which is then in flight;
  // nothing when none is due or one is in flight.
  std::optional<std::vector<std::uint8_t>> start(Clock::time_point now, bool held = false);

  // The job in flight was done in ms (see HostJobCounts).
  void record_time(std::size_t job, double ms) {
    state_[job].counts.done_ms_total += ms;
    if (ms > state_[job].counts.done_ms_max) state_[job].counts.done_ms_max = ms;
  }
  // The telegram handed to the line was acknowledged by the host.
  void delivered();
  // The job in flight ends without its reaction: a telegram not delivered,
  // no reaction in time, the line lost.
  void broken_off();

  struct Step {
    std::vector<std::uint8_t> next;  // the next telegram of the job; empty: it is over
    bool done = false;
    std::uint8_t error = 0;              // the refusal's number
    std::optional<std::uint16_t> acked;  // SEND: the sequence number acknowledged
    std::vector<std::uint16_t> fetched;  // FETCH: all its words, when done
    std::size_t job = 0;                 // which job
    std::string problem;                 // a reaction that does not fit the job
  };
  // The host's reaction (or continuation reaction) to the telegram in flight.
  Step reaction(const line::Telegram& reaction);

  const std::vector<HostJob>& jobs() const { return jobs_; }
  const HostJobCounts& counts(std::size_t job) const { return state_[job].counts; }
  std::uint16_t next_sequence(std::size_t job) const { return state_[job].sequence; }
  // A line per job, "host SEND DB200 ...: 12 done, ..."
  void print_counts(std::FILE* to) const;

 private:
  struct JobState {
    Clock::time_point due;
    std::uint16_t sequence = 1;
    bool repeat = false;  // the last data set was refused: it goes again
    HostJobCounts counts;
  };
  struct InFlight {
    std::size_t job = 0;
    std::vector<std::uint16_t> words;  // SEND: the data set; FETCH: the words so far
    std::size_t sent = 0;              // SEND: words handed to the line
    bool first = true;                 // the telegram in flight is the first
    bool last_delivered = false;       // SEND: the last telegram reached the host
  };

  std::vector<std::uint8_t> next_telegram();
  Step finish(Step step);

  std::vector<HostJob> jobs_;
  std::vector<JobState> state_;
  std::optional<InFlight> current_;
};

}  // namespace rk512::plcsim
