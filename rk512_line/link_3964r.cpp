#include "link_3964r.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <utility>
#include <vector>

namespace rk512::line {

namespace {

using Clock = Link3964r::Clock;

// A lid on the poll wait while the trace is on, so that a burst of bytes
// reaches the file soon after the line has gone quiet.
constexpr std::chrono::milliseconds kTraceLook{100};

void signal_fd(int fd) {
  const std::uint64_t one = 1;
  // An eventfd that is already due stays due; nothing else can fail here.
  [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
}

void drain_fd(int fd) {
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = ::read(fd, &count, sizeof count);
}

JobOutcome failed_outcome(LineCause cause) {
  JobOutcome outcome;
  outcome.cause = cause;
  outcome.stat3964 = stat3964_for(cause);
  return outcome;
}

std::string job_text(const JobRequest& r) {
  std::string text = r.fetch ? "FETCH " : "SEND ";
  text += r.area == 'X' ? "DX" : "DB";
  text += std::to_string(r.dbnr) + " DW" + std::to_string(r.dwnr) + " " + std::to_string(r.dwanz) +
          (r.dwanz == 1 ? " word" : " words");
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

EngineSettings engine_settings(const LineSettings& s, Procedure procedure) {
  EngineSettings e;
  e.procedure = procedure;
  e.zvz_ms = static_cast<std::uint32_t>(s.zvz.count());
  e.qvz_ms = static_cast<std::uint32_t>(s.qvz.count());
  e.block_wait_ms = static_cast<std::uint32_t>(s.bwz.count());
  e.setup_attempts = s.setup_attempts;
  e.transmission_attempts = s.transmit_attempts;
  e.priority = s.priority;
  return e;
}

int bits_per_character(const LineSettings& s) {
  return s.parity == Parity::kNone ? 10 : 11;
}

// ---- the loop's own state ------------------------------------------------------

struct Link3964r::Loop {
  explicit Loop(Link3964r& owner)
      : link(owner),
        opts(owner.options_),
        transport(*owner.transport_),
        engine(opts.engine),
        responder(opts.own_telegram_error),
        char_time(std::chrono::microseconds(1000000LL * std::max(opts.bits_per_character, 1) /
                                            std::max(opts.baud, 1))),
        backoff(opts.reopen_first) {}

  // A block for the engine: a telegram of the job, or an answer to one the
  // partner started.
  struct Outgoing {
    bool for_job = false;
    std::vector<std::uint8_t> payload;
  };

  Link3964r& link;
  const LinkOptions& opts;
  Transport& transport;
  Engine3964r engine;
  Rk512Responder responder;
  const Clock::duration char_time;
  Clock::time_point now = Clock::now();

  // When the bytes written so far will have left the line.
  Clock::time_point output_done{};
  // The engine's one timer, the job's reaction time, the next reopen.
  std::optional<Clock::time_point> engine_deadline;
  TimerId engine_timer = TimerId::kAck;
  std::uint32_t engine_ms = 0;
  std::optional<Clock::time_point> reaction_deadline;
  std::optional<Clock::time_point> reopen_at;
  std::chrono::milliseconds backoff;

  std::optional<Rk512Job> job;
  JobRequest job_request;
  Clock::time_point job_started{};

  std::deque<Outgoing> outbox;
  std::optional<Outgoing> in_flight;                // handed to the engine
  std::optional<std::vector<std::uint8_t>> stored;  // received, to route, then acknowledge
  std::string loss;  // set by a failed write: the line is to be given up

  LineTrace* trace() const { return opts.trace; }
  bool tracing() const { return opts.trace != nullptr && opts.trace->on(); }

  // ---- the engine's actions

  void execute(const Actions& actions) {
    for (const Action& a : actions) handle(a);
    if (stored) {
      // Stored (routed into the job or the answer queue) before the DLE.
      const std::vector<std::uint8_t> block = std::move(*stored);
      stored.reset();
      route(block);
      execute(engine.accept_received());
    }
    pump();
  }

  void handle(const Action& a) {
    switch (a.kind) {
      case Action::Kind::kWrite:
        write(a.bytes);
        break;
      case Action::Kind::kArmTimer:
        // From when what was written has left the line.
        engine_deadline = std::max(now, output_done) + std::chrono::milliseconds(a.ms);
        engine_timer = a.timer;
        engine_ms = a.ms;
        break;
      case Action::Kind::kCancelTimer:
        engine_deadline.reset();
        break;
      case Action::Kind::kDelivered:
        repeated(a);
        if (in_flight && in_flight->for_job && job) {
          job->on_delivered();
          if (job->phase() == Rk512Job::Phase::kAwaitReaction)
            reaction_deadline = now + std::chrono::milliseconds(opts.reaction_ms);
        }
        in_flight.reset();
        break;
      case Action::Kind::kSendFailed:
        repeated(a);
        if (in_flight && in_flight->for_job && job) {
          job->on_send_failed(a.cause);
          job_moved();
        } else if (tracing()) {
          trace()->event(std::string("answer not delivered: ") + cause_text(a.cause), now);
        }
        in_flight.reset();
        break;
      case Action::Kind::kReceived:
        stored = a.bytes;
        break;
      case Action::Kind::kReceiveError:
        if (opts.observer) opts.observer->block_refused(a.cause);
        if (tracing())
          trace()->event(std::string("block refused with NAK: ") + cause_text(a.cause), now);
        if (job) job->on_receive_error(a.cause);
        break;
    }
  }

  void repeated(const Action& a) {
    const int extra = std::max(a.transmission_attempts - 1, 0) + std::max(a.setup_attempts - 1, 0);
    if (extra > 0 && opts.observer) opts.observer->block_repeated(extra);
  }

  void write(const std::vector<std::uint8_t>& bytes) {
    if (!loss.empty() || !transport.is_open()) return;
    if (tracing()) trace()->sent(bytes, now);
    output_done = std::max(now, output_done) + char_time * static_cast<long>(bytes.size());
    const IoResult r = transport.write(bytes);
    if (r.status == IoStatus::kLineLost || r.status == IoStatus::kFailed)
      loss = "write failed: " + r.reason;
  }

  // Hands the next block to the engine once the one before is through.
  void pump() {
    if (!loss.empty() || in_flight || outbox.empty() || !engine.can_send()) return;
    in_flight = std::move(outbox.front());
    outbox.pop_front();
    if (tracing()) trace()->telegram(Direction::kSent, describe_telegram(in_flight->payload), now);
    execute(engine.send_block(in_flight->payload));
  }

  // ---- received blocks

  void route(const std::vector<std::uint8_t>& block) {
    const bool awaits = job && job->phase() == Rk512Job::Phase::kAwaitReaction;
    Routing r = responder.route(block, awaits);
    if (tracing()) {
      std::string text = describe_telegram(block);
      if (r.kind == Routing::Kind::kDrop) text += " (nobody waits for it: dropped)";
      trace()->telegram(Direction::kReceived, text, now);
    }
    switch (r.kind) {
      case Routing::Kind::kToJob:
        job->on_reaction(r.telegram);
        if (job->phase() != Rk512Job::Phase::kAwaitReaction) reaction_deadline.reset();
        job_moved();
        break;
      case Routing::Kind::kAnswer:
        link.commands_answered_.fetch_add(1);
        if (opts.observer)
          opts.observer->command_answered(
              describe_telegram(block),
              r.answer.size() > rk512_header::kError ? r.answer[rk512_header::kError] : 0);
        outbox.push_back({false, std::move(r.answer)});
        break;
      case Routing::Kind::kDrop:
        link.reactions_dropped_.fetch_add(1);
        if (opts.observer) opts.observer->reaction_dropped(describe_telegram(block));
        break;
    }
  }

  // ---- the job

  void take_request() {
    std::optional<JobRequest> request;
    bool cancelled = false;
    {
      std::lock_guard<std::mutex> lock(link.mutex_);
      cancelled = link.cancelled_;
      if (cancelled && job) {
        abandon_job();
        return;
      }
      if (link.request_ && !job) {
        request = std::move(link.request_);
        link.request_.reset();
      }
    }
    if (!request) return;
    job_request = std::move(*request);
    job_started = now;
    job.emplace(job_request, opts.job);
    if (!link.up_.load() || cancelled) {
      finish_job(failed_outcome(LineCause::kLineDown));
      return;
    }
    if (tracing() && job->phase() != Rk512Job::Phase::kDone)
      trace()->event("job " + job_text(job_request), now);
    job_moved();
    pump();
  }

  // Called with the link's mutex held: drops the exchange where it stands
  // (nothing more goes out for it) and ends the job as lost. The engine's
  // own report of the block in flight is for this job, which ends here.
  void abandon_job() {
    outbox.clear();
    in_flight.reset();
    static_cast<void>(engine.line_lost());
    engine_deadline.reset();
    job->on_line_lost();
    deliver_locked(job->outcome());
  }

  // After the job took an event: its next telegram to the outbox, or its end.
  void job_moved() {
    if (!job) return;
    if (job->phase() == Rk512Job::Phase::kSend) outbox.push_back({true, job->take_telegram()});
    if (job->phase() == Rk512Job::Phase::kDone) finish_job(job->outcome());
  }

  void finish_job(JobOutcome outcome) {
    std::lock_guard<std::mutex> lock(link.mutex_);
    deliver_locked(std::move(outcome));
  }

  // Takes the outcome by value: it is often the job's own, which goes here.
  void deliver_locked(JobOutcome outcome) {
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(now - job_started);
    if (opts.observer) opts.observer->job_done(job_request, outcome, took);
    if (tracing())
      trace()->event("job " + job_text(job_request) + ": " + outcome_text(outcome) + " in " +
                         std::to_string(took.count() / 1000) + " ms",
                     now);
    job.reset();
    reaction_deadline.reset();
    link.outcome_ = std::move(outcome);
    link.done_.notify_all();
  }

  // ---- timers

  void fire_due_timers() {
    if (engine_deadline && *engine_deadline <= now) {
      engine_deadline.reset();
      if (tracing() && engine_timer != TimerId::kBufferPoll)
        trace()->ran_out(timer_name(engine_timer), std::chrono::milliseconds(engine_ms), now);
      execute(engine.on_timer(engine_timer));
    }
    if (reaction_deadline && *reaction_deadline <= now) {
      reaction_deadline.reset();
      if (tracing())
        trace()->ran_out("reaction time", std::chrono::milliseconds(opts.reaction_ms), now);
      if (job) {
        job->on_reaction_timeout();
        job_moved();
      }
    }
    if (reopen_at && *reopen_at <= now) reopen();
  }

  std::optional<Clock::time_point> next_deadline() const {
    std::optional<Clock::time_point> next;
    for (const auto& d : {engine_deadline, reaction_deadline, reopen_at}) {
      if (d && (!next || *d < *next)) next = d;
    }
    return next;
  }

  // ---- the line

  void read_line(short revents) {
    std::vector<LineChar> chars;
    const IoResult r = transport.read(&chars, revents);
    if (!chars.empty()) {
      if (tracing()) trace()->received(chars, now);
      for (const LineChar& c : chars) {
        if (!transport.is_open() || !loss.empty()) break;
        const EngineState state = engine.state();
        if (c.errors == kNoLineError && c.byte == kNak && opts.observer &&
            (state == EngineState::kSendWaitStxAck || state == EngineState::kSendWaitEndAck))
          opts.observer->nak_received();
        execute(engine.on_char(c));
      }
    }
    if (r.status == IoStatus::kLineLost || r.status == IoStatus::kFailed)
      lose_line(r.reason.empty() ? "read failed" : r.reason);
  }

  void flush_line() {
    const IoResult r = transport.flush();
    if (r.status == IoStatus::kLineLost || r.status == IoStatus::kFailed)
      lose_line("write failed: " + r.reason);
  }

  void lose_line(const std::string& reason) {
    if (!transport.is_open()) return;
    link.up_.store(false);
    loss.clear();
    outbox.clear();
    stored.reset();
    // The block in flight fails with kLineLost; a job waiting for its
    // reaction fails the same way.
    const Actions dropped = engine.line_lost();
    for (const Action& a : dropped) handle(a);
    in_flight.reset();
    outbox.clear();
    engine_deadline.reset();
    reaction_deadline.reset();
    if (job) {
      job->on_line_lost();
      job_moved();
    }
    transport.close();
    if (tracing()) trace()->event("line lost: " + reason, now);
    if (opts.observer) opts.observer->line_down(reason);
    backoff = opts.reopen_first;
    reopen_at = now + backoff;
  }

  void reopen() {
    reopen_at.reset();
    const OpenResult opened = transport.open();
    if (!opened.ok) {
      backoff = std::min(backoff * 2, opts.reopen_most);
      reopen_at = now + backoff;
      if (tracing()) trace()->event("reopen failed: " + opened.error, now);
      if (opts.observer) opts.observer->reopen_failed(opened.error, backoff);
      return;
    }
    backoff = opts.reopen_first;
    output_done = now;
    link.up_.store(true);
    if (tracing()) trace()->event("line open: " + opened.device, now);
    if (opts.observer) opts.observer->line_up(opened);
  }

  // A failed write noticed while the engine's actions ran.
  void settle() {
    if (!loss.empty()) lose_line(loss);
  }
};

// ---- the thread ------------------------------------------------------------------

Link3964r::Link3964r(const TransportFactory& make_transport, const LinkOptions& options)
    : options_(options) {
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  cancel_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  transport_ = make_transport(cancel_fd_);
}

Link3964r::~Link3964r() {
  stop();
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (cancel_fd_ >= 0) ::close(cancel_fd_);
}

OpenResult Link3964r::open() {
  OpenResult opened;
  if (wake_fd_ < 0 || cancel_fd_ < 0) {
    opened.error =
        std::string("cannot make the line's wake-up descriptors: ") + std::strerror(errno);
    return opened;
  }
  opened = transport_->open();
  up_.store(opened.ok);
  return opened;
}

void Link3964r::start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (running_ || thread_.joinable() || wake_fd_ < 0 || cancel_fd_ < 0) return;
  running_ = true;
  thread_ = std::thread([this] { loop(); });
}

JobOutcome Link3964r::run(const JobRequest& request) {
  std::lock_guard<std::mutex> one_at_a_time(run_mutex_);
  {
    // Refused by the header before the line is looked at.
    const Rk512Job probe(request, options_.job);
    if (probe.phase() == Rk512Job::Phase::kDone) {
      if (options_.observer) options_.observer->job_done(request, probe.outcome(), {});
      return probe.outcome();
    }
  }
  std::unique_lock<std::mutex> lock(mutex_);
  if (!running_ || cancelled_ || !up_.load()) return failed_outcome(LineCause::kLineDown);
  outcome_.reset();
  request_ = request;
  signal_fd(wake_fd_);
  done_.wait(lock, [this] { return outcome_.has_value() || !running_; });
  request_.reset();
  if (!outcome_) return failed_outcome(LineCause::kLineDown);
  JobOutcome outcome = std::move(*outcome_);
  outcome_.reset();
  return outcome;
}

void Link3964r::cancel() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;
  }
  if (wake_fd_ >= 0) signal_fd(wake_fd_);
}

void Link3964r::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;
  }
  if (cancel_fd_ >= 0) signal_fd(cancel_fd_);
  if (thread_.joinable()) thread_.join();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
  }
  done_.notify_all();
  if (transport_) transport_->close();
  up_.store(false);
}

void Link3964r::loop() {
  // The process's signals are for its main thread: a signal here would only
  // cut the poll short.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);

  Loop l(*this);
  if (!transport_->is_open()) {
    l.reopen_at = l.now + l.backoff;
  } else {
    l.output_done = l.now;
  }
  for (;;) {
    pollfd fds[3] = {{wake_fd_, POLLIN, 0}, {cancel_fd_, POLLIN, 0}, {-1, 0, 0}};
    nfds_t count = 2;
    if (transport_->is_open()) {
      fds[2] = {transport_->fd(), transport_->poll_events(), 0};
      count = 3;
    }
    int timeout_ms = -1;
    if (const auto next = l.next_deadline()) {
      const auto left = *next - Clock::now();
      // Rounded up: waking early would only go round again.
      timeout_ms =
          left <= Clock::duration::zero()
              ? 0
              : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    if (l.tracing() && (timeout_ms < 0 || timeout_ms > static_cast<int>(kTraceLook.count())))
      timeout_ms = static_cast<int>(kTraceLook.count());
    const int n = ::poll(fds, count, timeout_ms);
    if (n < 0 && errno != EINTR) break;  // cannot happen with valid descriptors
    l.now = Clock::now();
    if (n > 0 && (fds[1].revents & POLLIN) != 0) break;
    if (n > 0 && (fds[0].revents & POLLIN) != 0) {
      drain_fd(wake_fd_);
      l.take_request();
      l.settle();
    }
    if (n > 0 && count == 3 && transport_->is_open() && fds[2].revents != 0) {
      if ((fds[2].revents & POLLOUT) != 0) l.flush_line();
      if (transport_->is_open() && (fds[2].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0)
        l.read_line(fds[2].revents);
      l.settle();
    }
    l.now = Clock::now();
    l.fire_due_timers();
    l.settle();
    if (l.tracing()) l.trace()->idle(l.now);
  }

  // Stopping: whatever is under way is abandoned; the line is closed by stop().
  l.now = Clock::now();
  std::lock_guard<std::mutex> lock(mutex_);
  if (l.job) l.abandon_job();
  if (l.tracing()) l.trace()->event("line closed", l.now);
  running_ = false;
  done_.notify_all();
}

}  // namespace rk512::line
