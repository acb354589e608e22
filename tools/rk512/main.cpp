// rk512: fetch, write and poll data words of the controller from a shell,
// through the client library and rk512_server; and the server's status.
//
// Every transfer is started and then followed with status queries at a short
// wait, so that a fetch costs close to the server's own time instead of the
// blocking forms' 100 ms naps, and so that a stop signal is seen within one
// such wait. The job is released and the segment detached on every way out.
#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "attach_hint.h"
#include "cli.h"
#include "output.h"
#include "rc_choice.h"
#include "rc_file.h"
#include "rk512_client.h"
#include "status.h"
#include "status_causes.h"
#include "status_metrics.h"
#include "usage_error.h"

#ifndef RK512_VERSION
#error "RK512_VERSION must be defined by the build"
#endif

namespace {

using rk512::tool::Command;
using rk512::tool::Invocation;

enum ExitStatus {
  kExitOk = 0,
  kExitUsage = 1,
  kExitSetup = 2,     // rc-file, attach, job slot
  kExitLine = 3,      // -1, -2, -3: the line or the controller reported an error
  kExitTimeout = 4,   // -99
  kExitShutdown = 5,  // -100
  kExitRefused = 6,   // any other refusal; standard output failed
};

// The wait of each status query: short, so that a job is seen done soon
// after the server has finished it.
constexpr int kControlWaitMs = 10;
// A follow-up that a stop signal ended; no result code of the library.
constexpr int kStopped = INT_MIN;

// ---- stop signals ------------------------------------------------------------

volatile std::sig_atomic_t stop_signal = 0;

void on_stop_signal(int signal_number) {
  stop_signal = signal_number;
}

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// The handler only records the signal; the loops look at it between status
// queries. SIGALRM belongs to the library's nap: it is left alone.
void install_stop_handlers() {
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  for (const int s : kStopSignals) sigaddset(&action.sa_mask, s);
  action.sa_flags = 0;  // no SA_RESTART: a write blocked on standard output returns
  for (const int s : kStopSignals) {
    struct sigaction old {};
    // A signal ignored at the start (nohup, a background job) stays ignored.
    if (sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(s, &action, nullptr);
  }
}

[[noreturn]] void end_by_signal(int signal_number) {
  std::signal(signal_number, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal_number);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(signal_number);
  _exit(128 + signal_number);
}

// ---- output ---------------------------------------------------------------------

// Standard output carries the data alone: the tool writes it through a
// duplicate of descriptor 1, and descriptor 1 itself goes to standard error,
// where the library's own lines (debug echo, step traces, release notes) land.
FILE* take_standard_output() {
  std::fflush(stdout);
  const int fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return stdout;  // descriptor 1 is closed: writing the data will fail
  FILE* out = fdopen(fd, "w");
  if (out == nullptr) {
    close(fd);
    return stdout;
  }
  dup2(STDERR_FILENO, STDOUT_FILENO);
  // Line by line, as standard error goes: the library's lines then keep
  // their place among the system's (perror) and the tool's own.
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  return out;
}

class Reporter {
 public:
  Reporter(const Invocation& inv, FILE* out) : inv_(inv), out_(out) {}

  // One data line; false when standard output cannot be written.
  bool data(const std::vector<std::uint16_t>& words) {
    return line(rk512::tool::data_line(inv_, words));
  }

  // A refused or failed transfer, with rk_errortext's text and, where the
  // status bytes tell one, the cause in English.
  int transfer_failure(int code, unsigned char stat3964, unsigned char stat512) {
    const std::string text = rk512::tool::latin1_to_utf8(rk_errortext(code, stat3964, stat512));
    std::string detail = "code " + std::to_string(code);
    std::string cause;
    if (code <= RK512_FETCH_FAILED && code >= RK512_POLL_FAILED) {
      detail += ", stat3964 " + std::to_string(stat3964) + ", stat512 " + std::to_string(stat512);
      cause = rk512::causes::job_cause(stat3964, stat512);
    }
    std::fflush(stdout);  // the library's lines go first
    std::fprintf(stderr, "rk512: %s: %s (%s)%s%s\n", what().c_str(), text.c_str(), detail.c_str(),
                 cause.empty() ? "" : ": ", cause.c_str());
    if (inv_.json) line(rk512::tool::failure_json(inv_, code, text, stat3964, stat512, cause));
    return exit_for_transfer(code);
  }

  // A failed set-up step, with clinit_result's text and the cause, if any.
  int setup_failure(const std::string& step, int code, const std::string& cause = "") {
    const std::string text = rk512::tool::latin1_to_utf8(rk512::tool::trimmed(clinit_result(code)));
    std::fflush(stdout);
    std::fprintf(stderr, "rk512: %s: %s (code %d)%s%s\n", step.c_str(), text.c_str(), code,
                 cause.empty() ? "" : ": ", cause.c_str());
    if (inv_.json) line(rk512::tool::failure_json(inv_, code, text, 0, 0, cause));
    return code == RK512_SHUTDOWN ? kExitShutdown : kExitSetup;
  }

  // Text as it is, without a newline added; false when it cannot be written.
  bool text(const std::string& text) {
    std::fputs(text.c_str(), out_);
    return std::fflush(out_) == 0 && !std::ferror(out_);
  }

  // A failed release after the transfer: the transfer's outcome stands.
  void release_failure(int code) {
    const std::string text = rk512::tool::latin1_to_utf8(rk_errortext(code, 0, 0));
    std::fprintf(stderr, "rk512: releasing the job: %s (code %d)\n", text.c_str(), code);
  }

  static int exit_for_transfer(int code) {
    switch (code) {
      case RK512_FETCH_FAILED:
      case RK512_WRITE_FAILED:
      case RK512_POLL_FAILED:
        return kExitLine;
      case RK512_TIMEOUT:
        return kExitTimeout;
      case RK512_SHUTDOWN:
        return kExitShutdown;
      default:
        return kExitRefused;
    }
  }

 private:
  bool line(const std::string& text) {
    std::fputs(text.c_str(), out_);
    std::fputc('\n', out_);
    return std::fflush(out_) == 0 && !std::ferror(out_);
  }

  // "fetch DB100 0 10" names the transfer in a message.
  std::string what() const {
    return std::string(rk512::tool::command_name(inv_.command)) + " " +
           rk512::tool::area_name(inv_.dwtyp, inv_.dbnr) + " " + std::to_string(inv_.dwnr) + " " +
           std::to_string(inv_.dwanz);
  }

  const Invocation& inv_;
  FILE* out_;
};

// ---- transfers ------------------------------------------------------------------

class Deadline {
 public:
  explicit Deadline(int seconds)
      : end_(std::chrono::steady_clock::now() + std::chrono::seconds(seconds)) {}
  bool passed() const { return std::chrono::steady_clock::now() >= end_; }

 private:
  std::chrono::steady_clock::time_point end_;
};

// Follows a started job with status queries until it reports something other
// than "running", a stop signal came (kStopped), or the deadline, if any, has
// passed (-99).
int follow(const Invocation& inv, int job, const Deadline* deadline, unsigned char* stat3964,
           unsigned char* stat512) {
  for (;;) {
    if (stop_signal != 0) return kStopped;
    unsigned char funktion = 0;
    const int r = rkm_control(inv.server_nr, static_cast<unsigned char>(job), &funktion, stat3964,
                              stat512, kControlWaitMs);
    if (r != RK512_OK) return r;
    if (deadline != nullptr && deadline->passed()) return RK512_TIMEOUT;
  }
}

using StartedForm = int (*)(int, unsigned char, std::uint16_t*, char, unsigned short, int, int,
                            unsigned char, unsigned char, unsigned char, int, unsigned char*,
                            unsigned char*);
using StartedWriteForm = int (*)(int, unsigned char, const std::uint16_t*, char, unsigned short,
                                 int, int, unsigned char, unsigned char, unsigned char, int,
                                 unsigned char*, unsigned char*);

int fetch(const Invocation& inv, int job, std::vector<std::uint16_t>& buffer, Reporter& report) {
  const StartedForm start = inv.prio ? rkm_fetch_prio_strt : rkm_fetch_strt;
  unsigned char stat3964 = 0, stat512 = 0;
  int r = start(inv.server_nr, static_cast<unsigned char>(job), buffer.data(), inv.dwtyp, inv.dbnr,
                inv.dwnr, inv.dwanz, static_cast<unsigned char>(inv.kmbyte),
                static_cast<unsigned char>(inv.kmbit), static_cast<unsigned char>(inv.cpu_nr),
                inv.timeout_s, &stat3964, &stat512);
  if (r != RK512_OK) return report.transfer_failure(r, stat3964, stat512);
  // The fetch's own timer, armed at the hand-over, bounds the follow-up.
  r = follow(inv, job, nullptr, &stat3964, &stat512);
  if (r == kStopped) return kStopped;
  if (r != RK512_FETCH_DONE) return report.transfer_failure(r, stat3964, stat512);
  return report.data(buffer) ? kExitOk : kExitRefused;
}

int write(const Invocation& inv, int job, Reporter& report) {
  const StartedWriteForm start = inv.prio ? rkm_write_prio_strt : rkm_write_strt;
  // The library follows a started write without a timer of its own.
  const Deadline deadline(inv.timeout_s);
  unsigned char stat3964 = 0, stat512 = 0;
  int r = start(inv.server_nr, static_cast<unsigned char>(job), inv.words.data(), inv.dwtyp,
                inv.dbnr, inv.dwnr, inv.dwanz, static_cast<unsigned char>(inv.kmbyte),
                static_cast<unsigned char>(inv.kmbit), static_cast<unsigned char>(inv.cpu_nr),
                inv.timeout_s, &stat3964, &stat512);
  if (r != RK512_OK) return report.transfer_failure(r, stat3964, stat512);
  r = follow(inv, job, &deadline, &stat3964, &stat512);
  if (r == kStopped) return kStopped;
  if (r != RK512_WRITE_DONE) return report.transfer_failure(r, stat3964, stat512);
  if (inv.json && !report.data(inv.words)) return kExitRefused;
  return kExitOk;
}

int poll(const Invocation& inv, int job, std::vector<std::uint16_t>& buffer, Reporter& report) {
  // The library bounds the wait for each data set from the one before; the
  // raster is part of that wait, so the timeout is what a set may be late.
  const int set_timeout_s = inv.timeout_s + (inv.raster_ms + 999) / 1000;
  unsigned char stat3964 = 0, stat512 = 0;
  int r = rkm_poll(inv.server_nr, static_cast<unsigned char>(job), buffer.data(), inv.dwtyp,
                   inv.dbnr, inv.dwnr, inv.dwanz, static_cast<unsigned char>(inv.kmbyte),
                   static_cast<unsigned char>(inv.kmbit), static_cast<unsigned char>(inv.cpu_nr),
                   set_timeout_s, &stat3964, &stat512, inv.raster_ms);
  if (r != RK512_OK) return report.transfer_failure(r, stat3964, stat512);
  for (long sets = 0;;) {
    r = follow(inv, job, nullptr, &stat3964, &stat512);
    if (r == kStopped) return kStopped;
    if (r != RK512_POLL_DATA) return report.transfer_failure(r, stat3964, stat512);
    if (!report.data(buffer)) return kExitRefused;
    if (inv.count > 0 && ++sets >= inv.count) return kExitOk;
  }
}

// Attaches, opens a job, runs the transfer, and releases and detaches on
// every way out.
int run(const Invocation& inv, Reporter& report) {
  const int attached = rk512m_open_shm(inv.server_nr, inv.rc_file.c_str(), inv.timeout_s);
  if (attached != 0) {
    // The key path the library read, as it read it.
    const std::string hint =
        attached == RK512_NO_SEGMENT
            ? rk512::tool::attach_hint(inv.rc_file, getserver(inv.server_nr)->shm_name)
            : "";
    return report.setup_failure("attaching with " + inv.rc_file, attached, hint);
  }

  // A started fetch and a poll write into this buffer until the job is
  // released: it lives until after the release.
  std::vector<std::uint16_t> buffer(static_cast<std::size_t>(inv.dwanz));
  int status = kExitOk;
  int job = -1;
  if (stop_signal == 0) {
    job = rk512m_open_auftr(inv.server_nr, 2 * inv.dwanz, inv.timeout_s);
    if (job < 0) status = report.setup_failure("opening a job slot", job);
  }
  if (job >= 0 && stop_signal == 0) {
    switch (inv.command) {
      case Command::kFetch:
        status = fetch(inv, job, buffer, report);
        break;
      case Command::kWrite:
        status = write(inv, job, report);
        break;
      case Command::kPoll:
        status = poll(inv, job, buffer, report);
        break;
      case Command::kStatus:
        break;  // run_status
    }
  }
  if (job >= 0) {
    // Removal works over a job still running on the server, too.
    const int released = rk512m_close_auftr(inv.server_nr, job, inv.timeout_s);
    if (released != RK512_OK && released != RK512_SHUTDOWN) {
      report.release_failure(released);
      if (status == kExitOk) status = Reporter::exit_for_transfer(released);
    }
  }
  // Tries a job that is still open once more; its notes go to standard error.
  rk512m_close_shm(inv.server_nr, inv.timeout_s);
  return status == kStopped ? kExitOk : status;
}

// ---- status --------------------------------------------------------------------

// Exit status of one look: 0 while the server runs, 5 when none does.
int exit_for_look(rk512::tool::Look look, const rk512::tool::Snapshot& snapshot) {
  switch (look) {
    case rk512::tool::Look::kTaken:
      return snapshot.state == rk512::tool::ServerState::kRunning ? kExitOk : kExitShutdown;
    case rk512::tool::Look::kNoSegment:
      return kExitShutdown;
    case rk512::tool::Look::kFailed:
      return kExitSetup;
  }
  return kExitSetup;
}

// Naps ms milliseconds in short pieces; false as soon as a stop signal came.
bool nap_unless_stopped(int ms) {
  constexpr int kPieceMs = 50;
  for (int left = ms; left > 0 && stop_signal == 0; left -= kPieceMs) {
    const int piece = left < kPieceMs ? left : kPieceMs;
    const timespec ts{0, piece * 1000000L};
    nanosleep(&ts, nullptr);
  }
  return stop_signal == 0;
}

std::string now_text() {
  const time_t now = time(nullptr);
  tm local{};
  char text[40] = "?";
  if (localtime_r(&now, &local) != nullptr)
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z", &local);
  return text;
}

// Looks at the segment once, or with --watch at every interval, each time
// with an attach of its own that ends before the output is written.
int run_status(const Invocation& inv, Reporter& report, FILE* out) {
  std::string key_path;
  std::string refusal;
  std::string port;
  const int read = rk512::tool::read_key_path(inv.rc_file, &key_path, &refusal, &port);
  if (read != 0)
    return report.setup_failure(refusal.empty() ? "reading " + inv.rc_file : refusal, read);
  const key_t key =
      key_path.empty() ? static_cast<key_t>(-1) : ftok(key_path.c_str(), rk512::shm::kKeyProjectId);
  if (key == static_cast<key_t>(-1)) {
    const std::string why = key_path.empty()
                                ? rk512::rc::no_key_path_message(inv.rc_file)
                                : "no key from " + key_path + ": " + std::strerror(errno);
    return report.setup_failure("status with " + inv.rc_file, RK512_NO_SEGMENT, why);
  }

  const bool terminal = isatty(fileno(out)) == 1;
  // The look before, for the rates over each refresh.
  rk512::tool::Snapshot earlier;
  bool have_earlier = false;
  for (long refreshes = 0;;) {
    rk512::tool::Snapshot snapshot;
    std::string error;
    const rk512::tool::Look look = rk512::tool::take_snapshot(key, &snapshot, &error);
    const int status = exit_for_look(look, snapshot);
    if (!inv.watch) {
      if (look == rk512::tool::Look::kFailed)
        return report.setup_failure("looking at the segment of " + key_path, RK512_NO_SEGMENT,
                                    error);
      // The line's name labels the counters: PORT, else the key path.
      const std::string shown =
          inv.json         ? rk512::tool::status_json(snapshot, key_path) + "\n"
          : inv.prometheus ? rk512::tool::prometheus_text(snapshot, port.empty() ? key_path : port)
                           : rk512::tool::status_text(snapshot, key_path);
      return report.text(shown) ? status : kExitRefused;
    }
    std::string frame =
        "rk512 status at " + now_text() + ", every " + std::to_string(inv.interval_ms) + " ms\n";
    frame += look == rk512::tool::Look::kFailed
                 ? "server      cannot look at the segment of " + key_path + ": " + error + "\n"
                 : rk512::tool::status_text(snapshot, key_path, have_earlier ? &earlier : nullptr);
    if (look == rk512::tool::Look::kTaken) {
      earlier = snapshot;
      have_earlier = true;
    }
    // On a terminal each refresh replaces the last, from the top left;
    // elsewhere a blank line parts them.
    if (terminal)
      frame = "\x1b[H\x1b[J" + frame;
    else if (refreshes > 0)
      frame = "\n" + frame;
    if (!report.text(frame)) return kExitRefused;
    if (inv.count > 0 && ++refreshes >= inv.count) return status;
    if (!nap_unless_stopped(inv.interval_ms)) return status;
  }
}

}  // namespace

int main(int argc, char** argv) {
  Invocation inv;
  std::string error;
  switch (rk512::tool::parse_command_line(argc, argv, &inv, &error)) {
    case rk512::tool::ParseResult::kHelp:
      std::fputs(rk512::tool::usage_text(), stdout);
      return std::fflush(stdout) == 0 ? kExitOk : kExitUsage;
    case rk512::tool::ParseResult::kVersion:
      std::printf("rk512 %s\n", RK512_VERSION);
      return std::fflush(stdout) == 0 ? kExitOk : kExitUsage;
    case rk512::tool::ParseResult::kUsageError:
      std::fputs(rk512::usage_error_text("rk512", error).c_str(), stderr);
      if (inv.json) std::printf("%s\n", rk512::tool::usage_error_json(inv, error).c_str());
      return kExitUsage;
    case rk512::tool::ParseResult::kRun:
      break;
  }
  const rk512::tool::RcChoice rc = rk512::tool::choose_rc_file(
      inv.rc_file, inv.line, std::getenv("RK512_RC"), rk512::tool::etc_dir());
  inv.rc_file = rc.path;
  if (inv.verbose)
    std::fprintf(stderr, "rk512: rc-file %s (%s)\n", rc.path.c_str(), rc.why.c_str());

  install_stop_handlers();
  FILE* out = take_standard_output();
  Reporter report(inv, out);
  const int status =
      inv.command == Command::kStatus ? run_status(inv, report, out) : run(inv, report);
  std::fflush(stdout);
  std::fflush(out);
  if (stop_signal != 0) end_by_signal(stop_signal);
  return status;
}
