/*
 * Turns each fetch or write into a job request, lets the link run it while the caller waits, and
 * maps the outcome back to a controller status. Setting up goes in a fixed order: trace,
 * host-block server, link, port, and the line's thread last. The link reports its events to an
 * observer, which logs them and passes many of them on to the live status while one is attached.
 * The status pointer is shared between threads, so a mutex covers its every use. On destruction
 * the link stops before the trace closes.
 */
#include "line_controller.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "host_line.h"
#include "line_trace.h"
#include "link_3964r.h"
#include "rk512_job.h"
#include "server_log.h"
#include "server_status.h"
#include "transport.h"

namespace rk512::server {

namespace {

line::JobRequest request_for(const DataAddress& a, JobKind kind) {
  line::JobRequest r;
  r.kind = kind;
  r.address = a;
  return r;
}

// Of the causes only a withdrawal is passed on, as a flag beside the two status numbers; the
// others stay in the log.
ControllerStatus status_of(const line::JobOutcome& outcome) {
  ControllerStatus status;
  status.stat3964 = outcome.stat3964;
  status.stat512 = outcome.stat512;
  status.withdrawn = outcome.cause == line::LineCause::kWithdrawn;
  return status;
}

// A fetch of 20 words with dwtyp D, dbnr 10 and dwnr 5 reads "fetch D10.5, 20 words".
std::string job_name(const line::JobRequest& r) {
  const DataAddress& a = r.address;
  char text[64];
  std::snprintf(text, sizeof text, "%s %c%u.%d, %d words", r.fetch() ? "fetch" : "write", a.dwtyp,
                static_cast<unsigned>(a.dbnr), static_cast<int>(a.dwnr), static_cast<int>(a.dwanz));
  return text;
}

// The line's events for the log and, once attached, the live status.
class Reporter final : public line::LinkObserver {
 public:
  Reporter(Logger& log, int debug) : log_(log), debug_(debug) {}

  // Brings a new status up to date, as events before this call had nowhere to go. The status is
  // used only under the mutex, so once attach(nullptr) has returned no event still touches the old
  // one and its owner may destroy it.
  void attach(ServerStatus* status, bool up) {
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = status;
    if (status_ == nullptr) return;
    if (up)
      status_->line_up();
    else
      status_->line_down();
    status_->latency_timer(latency_timer_ms_);
  }

  // How fast the port an open found is: logged when it differs from the
  // last open's (a slow latency timer with the advice), the timer to the
  // status. The line's thread, or before it starts.
  void port_speed(const line::OpenResult& opened) {
    // An open that found no speed leaves the last text and timer value as they were.
    if (!opened.speed) return;
    const line::PortSpeed& speed = *opened.speed;
    const std::string seen = "low-latency flag " + line::low_latency_text(speed) +
                             ", latency timer " + line::latency_timer_text(speed);
    // last_speed_ starts empty and seen never is, so the first reading is logged in any case.
    if (seen != last_speed_) {
      log_.info("line: %s", seen.c_str());
      if (const std::string advice = line::latency_timer_advice(speed); !advice.empty())
        log_.info("line: %s", advice.c_str());
    }
    last_speed_ = seen;
    // Taken only now: the texts above belong to the line's thread, and the log is written without
    // holding up attach().
    std::lock_guard<std::mutex> lock(mutex_);
    latency_timer_ms_ = speed.latency_timer_ms;
    if (status_ != nullptr) status_->latency_timer(latency_timer_ms_);
  }

  void line_up(const line::OpenResult& opened) override {
    log_.info("line open again: %s", opened.device.c_str());
    for (const std::string& warning : opened.warnings) log_.info("line: %s", warning.c_str());
    port_speed(opened);
    // Forgotten on success, so that the next outage logs its first failure even if the reason is
    // the same as before.
    last_open_error_.clear();
    to_status([](ServerStatus& s) { s.line_up(); });
  }

  void line_down(const std::string& reason) override {
    log_.info("line lost: %s; jobs fail at once until it is reopened", reason.c_str());
    to_status([](ServerStatus& s) { s.line_down(); });
  }

  void reopen_failed(const std::string& error, std::chrono::milliseconds next_try) override {
    // Rounded up, so that a wait under a second does not read as 0: 1500 ms gives 2499 / 1000 = 2
    // s, 1000 ms gives 1 s.
    const long next_s = static_cast<long>((next_try.count() + 999) / 1000);
    // Each new reason once; the same one again only with --verbose.
    if (error != last_open_error_)
      log_.info("cannot reopen the line: %s; next try in %ld s", error.c_str(), next_s);
    else
      log_.detail("cannot reopen the line: %s; next try in %ld s", error.c_str(), next_s);
    last_open_error_ = error;
    to_status([](ServerStatus& s) { s.reopen_attempt(); });
  }

  void block_repeated(int extra_attempts) override {
    debug("line: a block needed %d more attempts", extra_attempts);
    // The status counts single retries: 3 extra attempts make three calls, all under one hold of
    // the mutex.
    to_status([extra_attempts](ServerStatus& s) {
      for (int i = 0; i < extra_attempts; ++i) s.retry();
    });
  }

  void nak_received() override {
    debug("line: the controller answered with NAK");
    to_status([](ServerStatus& s) { s.nak(); });
  }

  void block_refused(line::LineCause cause) override {
    debug("line: refused a block of the controller with NAK: %s", line::cause_text(cause));
    // Other causes have no counter here and reach the log alone.
    if (cause == line::LineCause::kBcc) to_status([](ServerStatus& s) { s.bcc_error(); });
  }

  void reaction_dropped(const std::string& telegram) override {
    ++reactions_dropped_;
    log_.info("line: dropped a reaction that no job waits for (%s); %llu so far", telegram.c_str(),
              static_cast<unsigned long long>(reactions_dropped_));
    to_status([](ServerStatus& s) { s.late_reaction_dropped(); });
  }

  void command_answered(const std::string& telegram, std::uint8_t error) override {
    ++commands_answered_;
    // A controller program may send at an interval: the first one is news.
    if (commands_answered_ == 1)
      log_.info(
          "line: answered the controller's own telegram (%s) with RK512 error 0x%02X; "
          "further ones are counted",
          telegram.c_str(), error);
    else
      debug(
          "line: answered the controller's own telegram (%s) with RK512 error 0x%02X, %llu so far",
          telegram.c_str(), error, static_cast<unsigned long long>(commands_answered_));
    // Counted for each telegram, whichever way the log took it.
    to_status([](ServerStatus& s) { s.own_telegram_answered(); });
  }

  void answer_replaced(const std::string& telegram) override {
    ++answers_replaced_;
    debug(
        "line: the controller sent its next telegram before the answer to %s went out: only the "
        "newer is answered, %llu so far",
        telegram.c_str(), static_cast<unsigned long long>(answers_replaced_));
  }

  void job_done(const line::JobRequest& request, const line::JobOutcome& outcome,
                std::chrono::microseconds took) override {
    // Leaves before any text is built, as this runs for each job.
    if (!log_.verbose() && debug_ == 0) return;
    // Split into whole and thousandth milliseconds: 12045 us prints as 12.045 ms, the %03ld
    // keeping the leading zero.
    const long us = static_cast<long>(took.count());
    if (outcome.ok())
      log_.detail("line: %s done in %ld.%03ld ms", job_name(request).c_str(), us / 1000, us % 1000);
    else
      log_.detail("line: %s: 3964R %u (%s), RK512 0x%02X in %ld.%03ld ms",
                  job_name(request).c_str(), outcome.stat3964, line::cause_text(outcome.cause),
                  outcome.stat512, us / 1000, us % 1000);
  }

 private:
  // Runs f with the mutex held, so f must be short and must not call to_status(), attach() or
  // port_speed(): the mutex is not recursive and the thread would block itself. Without a status
  // the event is dropped.
  template <typename F>
  void to_status(F&& f) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (status_ != nullptr) f(*status_);
  }

  // The line's small troubles: with DEBUG above 0 always, else with --verbose.
  // A printf-like function of its own, so that its callers' formats are
  // checked and it passes the logger a literal one.
  void debug(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    if (debug_ <= 0 && !log_.verbose()) return;
    char text[512];  // as long as the logger's own lines
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (debug_ > 0)
      log_.info("%s", text);
    else
      log_.detail("%s", text);
  }

  Logger& log_;
  const int debug_;
  std::mutex mutex_;  // guards status_ and latency_timer_ms_
  ServerStatus* status_ = nullptr;
  // Kept even while no status is attached, so that attach() can hand it over later.
  int latency_timer_ms_ = line::kNoLatencyTimer;
  std::string last_open_error_;  // the line's thread only
  std::string last_speed_;       // likewise
  // These counters have no lock, so the callbacks that raise them must all come from the line's
  // thread.
  std::uint64_t reactions_dropped_ = 0;
  std::uint64_t commands_answered_ = 0;
  std::uint64_t answers_replaced_ = 0;
};

}  // namespace

// Members are destroyed in reverse order: the link goes first, while the host line, reporter and
// trace it holds plain pointers to still exist.
struct LineController::Impl {
  Impl(Logger& logger, int debug) : log(logger), reporter(logger, debug) {}
  Logger& log;
  line::LineTrace trace;
  Reporter reporter;
  std::unique_ptr<HostLine> host_line;  // before link: the line's thread uses it
  std::unique_ptr<line::Link3964r> link;
};

LineController::LineController(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LineController::~LineController() {
  // The link stops first because its thread uses the trace and the reporter. A failed open() never
  // gets here: it drops the Impl alone, so no closing line is logged.
  impl_->link->stop();
  impl_->trace.close();
  impl_->log.info("line closed, the port's settings restored");
}

std::unique_ptr<LineController> LineController::open(const std::string& port,
                                                     const line::LineSettings& settings,
                                                     const line::LineOptions& options, Logger& log,
                                                     std::string* error, HostBlocks* host_blocks) {
  auto impl = std::make_unique<Impl>(log, settings.debug);
  // Before the port, so that a trace file that cannot be written ends the start with the line
  // untouched.
  if (!options.trace_file.empty()) {
    line::LineTrace::Options trace_options;
    trace_options.level = settings.io_debug;
    trace_options.baud = settings.baud;
    if (!impl->trace.open(options.trace_file, trace_options, error)) return nullptr;
  }

  const line::Procedure procedure = line::procedure_of(options);
  line::LinkOptions link_options = line::link_options_for(settings, options);
  if (host_blocks != nullptr) {
    impl->host_line = std::make_unique<HostLine>(*host_blocks);
    link_options.own_server = impl->host_line.get();
  }
  // Impl lives on the heap, so these addresses stay valid when its unique_ptr moves into the
  // controller.
  link_options.trace = &impl->trace;
  link_options.observer = &impl->reporter;
  // The function holds references to the caller's port, settings and options, so these must
  // outlive the controller, which may reopen the port later. main() declares them before it.
  impl->link = std::make_unique<line::Link3964r>(
      [&](int cancel_fd) {
        return line::make_transport(port, settings, cancel_fd, options.sysfs_root);
      },
      link_options);

  const line::OpenResult opened = impl->link->open();
  if (!opened.ok) {
    *error = opened.error;
    return nullptr;
  }
  // The times come from link_options, as the link got them, not from settings. The strings built
  // in the argument list live until the call returns, so their c_str() stays valid.
  log.info("line open: %s, %s, 3964%s, priority %s, QVZ %ld ms, ZVZ %ld ms, reaction time %u ms",
           opened.device.c_str(),
           line::is_tcp_port(port)
               ? "through a device server"
               : (std::to_string(settings.baud) + " baud, parity " +
                  line::parity_name(settings.parity) + ", flow " + line::flow_name(settings.flow))
                     .c_str(),
           procedure == line::Procedure::k3964R ? "R" : "", line::priority_name(settings.priority),
           static_cast<long>(link_options.engine.qvz_ms),
           static_cast<long>(link_options.engine.zvz_ms), link_options.reaction_ms);
  for (const std::string& warning : opened.warnings) log.info("line: %s", warning.c_str());
  // Must come before start(): it uses last_speed_ without a lock, which afterwards belongs to the
  // line's thread.
  impl->reporter.port_speed(opened);
  impl->trace.event("line open: " + opened.device);
  // Last, since from here on the line's thread may call the reporter and write the trace.
  impl->link->start();
  return std::unique_ptr<LineController>(new LineController(std::move(impl)));
}

ControllerStatus LineController::fetch(const DataAddress& address, std::uint16_t* words,
                                       const GivenUp& given_up) {
  const line::JobOutcome outcome =
      impl_->link->run(request_for(address, JobKind::kFetch), &given_up);
  // On failure words keeps its old content, so the caller must look at the status first. On
  // success words needs room for dwanz words.
  if (outcome.ok()) {
    // The job checked that the reply held exactly dwanz words.
    std::copy_n(
        outcome.words.begin(),
        std::min<std::size_t>(outcome.words.size(), static_cast<std::size_t>(address.dwanz)),
        words);
  }
  return status_of(outcome);
}

ControllerStatus LineController::write(const DataAddress& address, const std::uint16_t* words,
                                       const GivenUp& given_up) {
  line::JobRequest request = request_for(address, JobKind::kWrite);
  // The request gets its own copy, at most kMaxJobWords long. With dwanz 0 or below, words is not
  // read at all.
  if (address.dwanz > 0)
    request.words.assign(words, words + std::min<std::int32_t>(address.dwanz, line::kMaxJobWords));
  return status_of(impl_->link->run(request, &given_up));
}

// fetch() and write() block their caller until the outcome is there, so a running job can be
// reached only from another thread.
void LineController::withdraw() {
  impl_->link->withdraw();
}

void LineController::cancel() {
  impl_->link->cancel();
}

// The reporter does not remember whether the line is up, so the link is asked. Pass nullptr before
// the status is destroyed, as main() does through StatusAttachment.
void LineController::attach_status(ServerStatus* status) {
  impl_->reporter.attach(status, impl_->link->up());
}

}  // namespace rk512::server
