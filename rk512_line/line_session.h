// The line's session: the 3964R engine, the RK512 job in flight, the
// responder for the partner's own telegrams and the reaction and reopen
// timers, as pure state; what is to be counted goes to the observer. It does
// no I/O and never reads a clock: each event comes with the time it
// happens, and the owner (the link's poll loop, or a test on a fake clock)
// takes out what is to be done:
//
//   characters read:        session.chars_read(chars, now)
//   a deadline has come:    session.timers_due(now)
//   a job to carry out:     session.start_job(request, now)
//   its client gave up:     session.withdraw(now)
//   a read or write failed: session.line_lost(reason, now), then close
//   reopen_due(now):        session.reopened(transport.open(), now)
//
// and after each event:
//   take_discard()      drop what the transport still holds of our output
//                       (before the new output is written);
//   take_output()       bytes for the line, in order;
//   take_notes()        the events for the observer, to be called once no
//                       lock is held;
//   take_outcome()      the job's outcome once it has ended;
//   next_deadline()     when timers_due() is to be called next.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine_3964r.h"
#include "line_char.h"
#include "line_status.h"
#include "line_trace.h"
#include "rk512_job.h"
#include "transport.h"

namespace rk512::line {

// What the link has to say besides the jobs' outcomes, for the log and the
// live status. Called on the link's thread with no lock of the link held;
// the default does nothing.
class LinkObserver {
 public:
  virtual ~LinkObserver() = default;
  // The line was opened again after it had been lost (the first open is
  // open()'s result).
  virtual void line_up(const OpenResult& /*opened*/) {}
  virtual void line_down(const std::string& /*reason*/) {}
  virtual void reopen_failed(const std::string& /*error*/, std::chrono::milliseconds /*next_try*/) {
  }
  // Our block went out more than once (set-up or transmission repeated).
  virtual void block_repeated(int /*extra_attempts*/) {}
  // The partner answered our STX or our end of block with NAK.
  virtual void nak_received() {}
  // We refused a block the partner sent (BCC, parity, ...) with NAK.
  virtual void block_refused(LineCause /*cause*/) {}
  // A reaction came that no job waited for: dropped.
  virtual void reaction_dropped(const std::string& /*telegram*/) {}
  // A telegram the partner started, answered with an error number (the
  // answer handed to the line).
  virtual void command_answered(const std::string& /*telegram*/, std::uint8_t /*error*/) {}
  // The partner started a telegram before our answer to its last one went
  // out: only the newer is answered, the older answer is dropped.
  virtual void answer_replaced(const std::string& /*telegram*/) {}
  // A job ended on the line (also one refused before anything was sent).
  virtual void job_done(const JobRequest& /*request*/, const JobOutcome& /*outcome*/,
                        std::chrono::microseconds /*took*/) {}
};

struct LinkOptions {
  EngineSettings engine;
  JobOptions job;
  // How long a reaction may take after our telegram was acknowledged.
  std::uint32_t reaction_ms = 5000;
  // After a job ended because its reaction did not come in time, no command
  // of ours goes out for this long, and every reaction that comes meanwhile
  // is dropped: RK512 has no sequence number, so a late reaction that came
  // after the next command was acknowledged would be taken for that one's.
  // The partner's own telegrams are still answered. 0: none.
  std::uint32_t late_reaction_guard_ms = 5000;
  // How long a telegram of the job may wait to get onto the line, from when
  // it is ready until the partner has acknowledged it; a line that never
  // goes quiet (garbage, an endless block, a storm of DLE or STX) would hold
  // it for ever. The attempts of a handshake under way at the end are
  // carried out (their limits bound them); then the job fails with
  // kLineBusy. 0: no bound.
  std::uint32_t line_wait_ms = 5000;
  // The error number that answers a well-formed telegram the partner starts.
  std::uint8_t own_telegram_error = kRk512NoSuchBlock;
  // Serves the partner's SEND and FETCH on blocks this side holds; nullptr:
  // none, every one gets own_telegram_error. The partner's continuation is
  // to come within reaction_ms of our answer to its telegram before: later,
  // its SEND or FETCH is given up (a SEND stores nothing) and the
  // continuation gets 0x36.
  OwnTelegramServer* own_server = nullptr;
  // The line's speed and character size: a timer armed after a write runs
  // from when the bytes have left, which takes this long at low rates.
  int baud = 9600;
  int bits_per_character = 11;
  // Reopening a lost line: first after this, doubling up to the most.
  std::chrono::milliseconds reopen_first{1000};
  std::chrono::milliseconds reopen_most{30000};
  LineTrace* trace = nullptr;        // used on the link's thread only; may be off
  LinkObserver* observer = nullptr;  // nullptr: nobody listens
};

JobOutcome failed_outcome(LineCause cause);

class LineSession {
 public:
  using Clock = std::chrono::steady_clock;
  using Time = Clock::time_point;
  // A call of the observer, made by the owner once no lock is held.
  using Note = std::function<void(LinkObserver&)>;

  // open: whether the line is open at the start; a closed one is reopened
  // after reopen_first.
  LineSession(const LinkOptions& options, bool open, Time now);

  // ---- events

  void chars_read(std::span<const LineChar> chars, Time now);
  // Fires the engine's timer and the reaction time when they have come.
  void timers_due(Time now);
  // A read or a write failed: the line is gone. The owner closes the
  // transport; the job on the line fails with kLineLost.
  void line_lost(const std::string& reason, Time now);
  // The outcome of the open that reopen_due() asked for.
  void reopened(const OpenResult& opened, Time now);
  // Takes up a job; false, and nothing done, while another is under way.
  // While the line is down or after cancel() the job fails at once, and so
  // does one whose client has given up already (kWithdrawn).
  bool start_job(const JobRequest& request, Time now, bool given_up = false);
  // The job's client has given up: a job whose first telegram has not gone
  // on the line yet (no STX sent for it) ends at once (kWithdrawn) and
  // nothing goes out for it; one on the line already goes on.
  void withdraw(Time now);
  // The job in flight is abandoned (kLineLost), every later one fails at
  // once (kLineDown). Never undone.
  void cancel(Time now);
  // The loop ends: a job under way is abandoned.
  void shut_down(Time now);

  // ---- what the owner does

  std::vector<std::uint8_t> take_output();
  // Whether what the transport still holds of our output is to be dropped
  // before take_output() is written: the partner refused our block with NAK
  // while it was still going out.
  bool take_discard() { return std::exchange(discard_, false); }
  std::vector<Note> take_notes();
  std::optional<JobOutcome> take_outcome();
  std::optional<Time> next_deadline() const;
  bool reopen_due(Time now) const { return reopen_at_ && *reopen_at_ <= now; }

  bool open() const { return open_; }
  bool job_active() const { return job_.has_value(); }
  const Engine3964r& engine() const { return engine_; }

 private:
  // A block for the engine: a telegram of the job, or an answer to one the
  // partner started.
  struct Outgoing {
    bool for_job = false;
    std::vector<std::uint8_t> payload;
    std::string answers;  // an answer: the partner's telegram it answers
  };

  LineTrace* trace() const { return options_.trace; }
  bool tracing() const { return options_.trace != nullptr && options_.trace->on(); }
  void note(Note n) { notes_.push_back(std::move(n)); }

  void execute(const Actions& actions);
  void handle(const Action& a);
  void repeated(const Action& a);
  void write(const std::vector<std::uint8_t>& bytes);
  void pump();
  void route(const ParsedTelegram& parsed);
  void abandon_job();
  void job_moved();
  void finish_job(JobOutcome outcome);
  bool guarded() const { return guard_until_.has_value(); }
  // No command of ours until the late-reaction guard has passed.
  void raise_guard();
  void check_line_wait();
  void drop_continuation(const std::string& why);

  LinkOptions options_;
  Engine3964r engine_;
  Rk512Responder responder_;
  const Clock::duration char_time_;
  Time now_;
  bool open_ = false;
  bool cancelled_ = false;

  // When the bytes written so far will have left the line.
  Time output_done_{};
  // The engine's one timer, the job's reaction time, the next reopen.
  std::optional<Time> engine_deadline_;
  TimerId engine_timer_ = TimerId::kAck;
  std::uint32_t engine_ms_ = 0;
  std::optional<Time> reaction_deadline_;
  // No command of ours before this, after a reaction timeout.
  std::optional<Time> guard_until_;
  // The job's telegram is to be on the line by then; once it has passed,
  // the job fails as soon as no handshake of its block is under way.
  std::optional<Time> line_wait_until_;
  bool line_wait_over_ = false;
  std::optional<Time> reopen_at_;
  std::chrono::milliseconds backoff_;
  // The partner's next continuation is due by then.
  std::optional<Time> continuation_deadline_;

  std::optional<Rk512Job> job_;
  JobRequest job_request_;
  Time job_started_{};

  // What waits for the engine: the job's next telegram, and at most one
  // answer (a newer telegram of the partner replaces an older one's). They
  // take turns: after an answer the job's telegram goes first.
  std::optional<Outgoing> job_out_;
  std::optional<Outgoing> answer_out_;
  bool answer_first_ = false;  // the answer waits longer than the job's telegram
  bool answer_went_last_ = false;
  std::optional<Outgoing> in_flight_;                // handed to the engine
  std::optional<std::vector<std::uint8_t>> stored_;  // received, to route, then acknowledge

  std::vector<std::uint8_t> output_;
  bool discard_ = false;
  std::vector<Note> notes_;
  std::optional<JobOutcome> outcome_;
};

}  // namespace rk512::line
