// The line at work: one thread with one poll loop that owns the transport's
// descriptor, the 3964R engine, its real timers, the RK512 job in flight,
// the responder for the partner's own telegrams and the trace. Other threads
// hand it one job at a time through run(), which waits for the outcome.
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
#include "line_settings.h"
#include "line_status.h"
#include "line_trace.h"
#include "rk512_job.h"
#include "transport.h"

namespace rk512::line {

// What the link has to say besides the jobs' outcomes, for the log and the
// live status. Called on the link's thread; the default does nothing.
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
  // A telegram the partner started, answered with an error number.
  virtual void command_answered(const std::string& /*telegram*/, std::uint8_t /*error*/) {}
  // A job ended on the line (also one refused before anything was sent).
  virtual void job_done(const JobRequest& /*request*/, const JobOutcome& /*outcome*/,
                        std::chrono::microseconds /*took*/) {}
};

struct LinkOptions {
  EngineSettings engine;
  JobOptions job;
  // How long a reaction may take after our telegram was acknowledged.
  std::uint32_t reaction_ms = 5000;
  // The error number that answers a well-formed telegram the partner starts.
  std::uint8_t own_telegram_error = kRk512NoSuchBlock;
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

// The engine's settings for the rc-file's line settings.
EngineSettings engine_settings(const LineSettings& settings, Procedure procedure);
// Start, 8 data bits, parity if any, 1 stop bit.
int bits_per_character(const LineSettings& settings);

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
  // loop does not run, a job fails at once (cause kLineDown).
  JobOutcome run(const JobRequest& request);

  // The job in flight is abandoned at once (cause kLineLost) and every later
  // one fails at once. Never undone. Any thread.
  void cancel();
  // Ends the loop and closes the line: the port's settings restored, its
  // lock released. The job in flight, if any, is abandoned. Harmless twice.
  void stop();

  bool up() const { return up_.load(); }
  std::uint64_t reactions_dropped() const { return reactions_dropped_.load(); }
  std::uint64_t commands_answered() const { return commands_answered_.load(); }

 private:
  struct Loop;
  void loop();

  LinkOptions options_;
  int wake_fd_ = -1;    // a job or a cancel is waiting
  int cancel_fd_ = -1;  // the loop is to stop
  std::unique_ptr<Transport> transport_;

  std::mutex run_mutex_;  // one caller of run() at a time
  std::mutex mutex_;      // guards what follows
  std::condition_variable done_;
  std::optional<JobRequest> request_;
  std::optional<JobOutcome> outcome_;
  bool cancelled_ = false;
  bool running_ = false;

  std::atomic<bool> up_{false};
  std::atomic<std::uint64_t> reactions_dropped_{0};
  std::atomic<std::uint64_t> commands_answered_{0};
  std::thread thread_;
};

}  // namespace rk512::line
