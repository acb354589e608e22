// The line at work: one thread with one poll loop that owns the transport's
// descriptor, reads the clock and reopens the line; everything else (the
// 3964R engine, the RK512 job in flight, the responder, the timers) is the
// line's session (line_session.h), which the loop feeds. Other threads hand
// it one job at a time through run(), which waits for the outcome.
//
// A lost line (end of file, hang-up, EIO, a dropped connection) fails the
// job on it at once; while the line is down every job fails at once, and the
// loop reopens the transport with a back-off, resolving its name afresh.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "engine_3964r.h"
#include "line_session.h"
#include "line_settings.h"
#include "line_status.h"
#include "line_trace.h"
#include "rk512_job.h"
#include "transport.h"

namespace rk512::line {

class Link3964r {
 public:
  using Clock = std::chrono::steady_clock;
  // Makes the transport; cancel_fd becomes readable when the link stops, so
  // that a connect under way can be cut short.
  using TransportFactory = std::function<std::unique_ptr<Transport>(int cancel_fd)>;

  Link3964r(const TransportFactory& make_transport, const LinkOptions& options);
  ~Link3964r();  // stop()
  Link3964r(const Link3964r&) = delete;
  Link3964r& operator=(const Link3964r&) = delete;

  // The first open, before start(), on the caller's thread.
  OpenResult open();
  // Starts the loop's thread. A line that is not open is reopened with the
  // back-off.
  void start();

  // Carries out one job and returns its outcome. Callers are served one at
  // a time. A job the telegram header cannot carry is refused before
  // anything is sent; while the line is down, after cancel() and when the
  // loop does not run, a job fails at once (cause kLineDown). given_up, if
  // not null, is the caller's word that the job's client has given up (it
  // must outlive the call): once it is set and withdraw() called, a job not
  // yet on the line ends at once (kWithdrawn) without going out.
  JobOutcome run(const JobRequest& request, const std::atomic<bool>* given_up = nullptr);
  // The given_up of the job under way was set: the loop looks at it. Any
  // thread; harmless when no job is under way.
  void withdraw();

  // The job in flight is abandoned at once (cause kLineLost) and every later
  // one fails at once. Never undone. Any thread.
  void cancel();
  // Ends the loop and closes the line: the port's settings restored, its
  // lock released. The job in flight, if any, is abandoned. Harmless twice.
  void stop();

  bool up() const { return up_.load(); }

 private:
  void loop();
  // A job handed over by run(), or a cancel, for the session.
  void take_request(LineSession& session, Clock::time_point now);
  // Writes what the session has for the line; a failed write loses it.
  void write_out(LineSession& session, Clock::time_point now);
  // Calls the observer (no lock held), then hands over an outcome.
  void report(LineSession& session, Clock::time_point now);

  LinkOptions options_;
  int wake_fd_ = -1;    // a job or a cancel is waiting
  int cancel_fd_ = -1;  // the loop is to stop
  std::unique_ptr<Transport> transport_;

  std::mutex run_mutex_;  // one caller of run() at a time
  std::mutex mutex_;      // guards what follows
  std::condition_variable done_;
  std::optional<JobRequest> request_;
  const std::atomic<bool>* given_up_ = nullptr;  // of the job under way
  std::optional<JobOutcome> outcome_;
  bool cancelled_ = false;
  bool running_ = false;

  std::atomic<bool> up_{false};
  std::thread thread_;
};

}  // namespace rk512::line
