/*
 * Runs the line on a thread of its own and lets other threads hand it one job at a time. run()
 * leaves the request under mutex_, wakes the thread through an eventfd and sleeps until an outcome
 * is there or the thread has ended. The thread alone drives the LineSession, carrying bytes,
 * deadlines and losses between it and the transport, and report() passes the results on. The
 * expected order is open(), start(), any number of run() calls, then stop(), which the destructor
 * also calls.
 */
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

// Reading sets the counter back to zero, so several wake-ups collapse into one; without it poll()
// would return at once for ever.
void drain_fd(int fd) {
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = ::read(fd, &count, sizeof count);
}

}  // namespace

// ---- the thread ------------------------------------------------------------------

Link3964r::Link3964r(const TransportFactory& make_transport, const LinkOptions& options)
    : options_(options) {
  // Both descriptors must exist before the factory runs, as the transport is given cancel_fd_. A
  // failure shows as -1 and is reported by open().
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  cancel_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  transport_ = make_transport(cancel_fd_);
}

Link3964r::~Link3964r() {
  // Joins the thread first, since it polls the descriptors closed below.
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

// Does nothing if a thread exists, even one whose loop has ended but is not yet joined. running_
// is set before the thread starts, so a run() right after start() is not refused.
void Link3964r::start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (running_ || thread_.joinable() || wake_fd_ < 0 || cancel_fd_ < 0) return;
  running_ = true;
  thread_ = std::thread([this] { loop(); });
}

JobOutcome Link3964r::run(const JobRequest& request, const std::atomic<bool>* given_up) {
  // Held for the whole call, so one slot each for request and outcome is enough; further callers
  // queue here.
  std::lock_guard<std::mutex> one_at_a_time(run_mutex_);
  // Refused by the header before the line is looked at.
  if (!header_carries(request)) {
    const JobOutcome refused = refused_outcome();
    // The observer is called on the caller's thread here, but on the line's thread from report().
    if (options_.observer) options_.observer->job_done(request, refused, {});
    return refused;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  if (!running_ || cancelled_ || !up_.load()) return failed_outcome(LineCause::kLineDown);
  // A result left from before would end the wait below at once.
  outcome_.reset();
  request_ = request;
  given_up_ = given_up;
  signal_fd(wake_fd_);
  done_.wait(lock, [this] { return outcome_.has_value() || !running_; });
  // The request may still be here if the loop ended before taking it. The flag belongs to the
  // caller and must not be looked at once run() has returned.
  request_.reset();
  given_up_ = nullptr;
  if (!outcome_) return failed_outcome(LineCause::kLineDown);
  JobOutcome outcome = std::move(*outcome_);
  outcome_.reset();
  return outcome;
}

// Only wakes the thread; what counts is the flag given to run(), so the caller has to set that
// first.
void Link3964r::withdraw() {
  if (wake_fd_ >= 0) signal_fd(wake_fd_);
}

// Goes through wake_fd_, so the loop keeps running and passes the cancel to the session. Nothing
// here resets cancelled_, so later jobs are refused with kLineDown.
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
  // This descriptor ends the loop. The lock is released before the join because the loop takes it
  // on its way out, and the transport is closed only after the join because the thread uses it
  // without a lock.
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

void Link3964r::write_out(LineSession& session, Clock::time_point now) {
  // The discard comes first, so that it drops older output and not the bytes about to be written.
  if (session.take_discard() && transport_->is_open()) transport_->discard_output();
  const std::vector<std::uint8_t> bytes = session.take_output();
  if (bytes.empty() || !transport_->is_open()) return;
  const IoResult r = transport_->write(bytes);
  if (r.status == IoStatus::kLineLost || r.status == IoStatus::kFailed) {
    session.line_lost("write failed: " + r.reason, now);
    transport_->close();
  }
}

void Link3964r::report(LineSession& session, Clock::time_point now) {
  // Writing comes first, since a failed write calls line_lost() and the session's state and notes
  // are read below. The outcome goes last, so the observer has had its notes before run() returns.
  write_out(session, now);
  up_.store(session.open());
  if (options_.observer != nullptr) {
    for (const LineSession::Note& note : session.take_notes()) note(*options_.observer);
  } else {
    // Taken even with nobody to read them, so that they do not pile up.
    session.take_notes();
  }
  if (std::optional<JobOutcome> outcome = session.take_outcome()) {
    {
      // Setting the outcome under the lock keeps run() from missing it between its check and its
      // sleep.
      std::lock_guard<std::mutex> lock(mutex_);
      outcome_ = std::move(outcome);
    }
    done_.notify_all();
  }
}

void Link3964r::loop() {
  // The process's signals are for its main thread: a signal here would only
  // cut the poll short.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);

  LineSession session(options_, transport_->is_open(), Clock::now());
  const bool tracing = options_.trace != nullptr && options_.trace->on();
  for (;;) {
    pollfd fds[3] = {{wake_fd_, POLLIN, 0}, {cancel_fd_, POLLIN, 0}, {-1, 0, 0}};
    nfds_t count = 2;
    if (transport_->is_open()) {
      fds[2] = {transport_->fd(), transport_->poll_events(), 0};
      count = 3;
    }
    // -1 waits without limit. With 1.2 ms left the wait is 2 ms, and a deadline already past gives
    // 0.
    int timeout_ms = -1;
    if (const auto next = session.next_deadline()) {
      const auto left = *next - Clock::now();
      // Rounded up: waking early would only go round again.
      timeout_ms =
          left <= Clock::duration::zero()
              ? 0
              : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    // While tracing, an endless wait or one of 2000 ms becomes 100 ms, and one of 40 ms stays.
    if (tracing && (timeout_ms < 0 || timeout_ms > static_cast<int>(kTraceLook.count())))
      timeout_ms = static_cast<int>(kTraceLook.count());
    const int n = ::poll(fds, count, timeout_ms);
    if (n < 0 && errno != EINTR) break;  // cannot happen with valid descriptors
    Clock::time_point now = Clock::now();
    // Looked at before anything else, so that a stop does not wait for more work on the line.
    if (n > 0 && (fds[1].revents & POLLIN) != 0) break;
    if (n > 0 && (fds[0].revents & POLLIN) != 0) {
      // Drained before the request is read: a wake-up that comes in between leaves the descriptor
      // due again, and no job is lost.
      drain_fd(wake_fd_);
      take_request(session, now);
      report(session, now);
    }
    // Asks is_open() again, because report() above may have closed the line after a failed write.
    if (n > 0 && count == 3 && transport_->is_open() && fds[2].revents != 0) {
      if ((fds[2].revents & POLLOUT) != 0) {
        const IoResult r = transport_->flush();
        if (r.status == IoStatus::kLineLost || r.status == IoStatus::kFailed) {
          session.line_lost("write failed: " + r.reason, now);
          transport_->close();
        }
      }
      // Hang-ups and errors go to read() too, whose status then tells whether the line is lost.
      if (transport_->is_open() &&
          (fds[2].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0) {
        std::vector<LineChar> chars;
        const IoResult r = transport_->read(&chars, fds[2].revents);
        // Handed over before the status is judged, so characters that came just ahead of a loss
        // still count. write_out() may close the line itself, and the check after it keeps the
        // loss from being reported twice.
        session.chars_read(chars, now);
        write_out(session, now);
        if (transport_->is_open() &&
            (r.status == IoStatus::kLineLost || r.status == IoStatus::kFailed)) {
          session.line_lost(r.reason.empty() ? "read failed" : r.reason, now);
          transport_->close();
        }
      }
      report(session, now);
    }
    // Timers run on every pass and after the reading, so characters already received reach the
    // session before a deadline is judged.
    now = Clock::now();
    session.timers_due(now);
    report(session, now);
    if (session.reopen_due(now)) {
      session.reopened(transport_->open(), now);
      report(session, now);
    }
    if (tracing) options_.trace->idle(now);
  }

  // Stopping: whatever is under way is abandoned; the line is closed by stop().
  session.shut_down(Clock::now());
  // Gives a waiting run() the job's outcome if the session has one; clearing running_ below frees
  // it in any case.
  report(session, Clock::now());
  std::lock_guard<std::mutex> lock(mutex_);
  running_ = false;
  done_.notify_all();
}

// A job handed over by run(), or a cancel, for the session.
void Link3964r::take_request(LineSession& session, Clock::time_point now) {
  std::optional<JobRequest> request;
  bool cancelled = false;
  bool given_up = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled = cancelled_;
    // Read while run() waits: the flag lives as long as its call.
    given_up = given_up_ != nullptr && given_up_->load();
    // While a job is active the request stays where it is.
    if (request_ && !session.job_active()) {
      request = std::move(request_);
      request_.reset();
    }
  }
  if (cancelled) {
    // Asked before cancel(), which may change the answer. With no job active, a request just taken
    // still goes on to start_job().
    const bool had_job = session.job_active();
    session.cancel(now);
    if (had_job) return;
  }
  if (request) {
    // A client may have given up before its job was even taken, so the flag goes along with it;
    // otherwise it concerns a job handed over earlier.
    session.start_job(*request, now, given_up);
  } else if (given_up) {
    session.withdraw(now);
  }
}

}  // namespace rk512::line
