// rk512_server: creates the shared segment, hands out job blocks to the
// clients and carries out their jobs on the controller.
#include <signal.h>
#include <sys/ipc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "block_pool.h"
#include "host_blocks.h"
#include "job_engine.h"
#include "line_controller.h"
#include "line_settings.h"
#include "link_service.h"
#include "notify.h"
#include "options.h"
#include "pidfile.h"
#include "port_check.h"
#include "removal_service.h"
#include "rk512_wake.h"
#include "server_config.h"
#include "server_log.h"
#include "server_segment.h"
#include "server_status.h"
#include "sim_controller.h"
#include "transport.h"
#include "usage_error.h"

namespace {

using rk512::server::Logger;
using Clock = std::chrono::steady_clock;

enum ExitCode {
  kExitOk = 0,
  kExitFailure = 1,  // the line, the segment, the key or the pidfile failed
  kExitUsage = 2,    // command line, rc-file or controller options
};

// The main loop sleeps until a client rings the wake word (rk512_wake.h),
// a job finishes or one of its own timers is due: the next poll slot, the
// next look for dead owners, a request or result that a client's lock held
// back (tried again after kLockRetry). A client that never rings is served
// by the server's own looks: every kSilentLook while such a client may own
// a block or is in a link exchange, well within the 10 ms nap after a
// hand-over; every kClaimLook while a process that is not known to ring is
// attached, so that its claim of the link is seen within the 50 ms naps of
// the exchange. Otherwise the server counts the attached processes, to find
// one that has attached since: kClaimLook after their number changed, then
// at intervals that double while it stays the same, up to kQuietLook.
constexpr std::chrono::milliseconds kSilentLook{2};
constexpr std::chrono::milliseconds kClaimLook{20};
constexpr std::chrono::milliseconds kQuietLook{1000};
constexpr std::chrono::milliseconds kLockRetry{1};
// The host blocks' counters reach the status at least this often.
constexpr std::chrono::seconds kHostStatusPeriod{1};
// At shutdown, clients get this long to see -100 and detach.
constexpr std::chrono::seconds kDetachGrace{2};
constexpr std::chrono::milliseconds kDetachLook{10};

// The stop signals' handler may run on any of the server's threads (the log
// writer's, the job engine's worker), so the flag is a lock-free atomic, which
// is safe both in a handler and across threads; a volatile sig_atomic_t is
// safe only for a handler on the thread that reads it. The kernel hands the
// signal to the main thread while that one waits, which ends its wait at
// once; on another thread it is seen at the main loop's next look, within
// kQuietLook.
std::atomic<int> stop_requested{0};
static_assert(std::atomic<int>::is_always_lock_free);

void on_stop_signal(int) {
  stop_requested.store(1);
}

void install_stop_handlers() {
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

void sleep_for(std::chrono::milliseconds interval) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(interval.count() / 1000);
  ts.tv_nsec = static_cast<long>(interval.count() % 1000) * 1000000L;
  nanosleep(&ts, nullptr);  // a signal ends it early; the loop looks at the flag
}

// The reason and where the help is, as every program of the project says it;
// the whole usage text would bury the reason.
int usage_error(const std::string& reason) {
  std::fputs(rk512::usage_error_text("rk512_server", reason).c_str(), stderr);
  return kExitUsage;
}

int fail(int code, const std::string& reason) {
  std::fprintf(stderr, "rk512_server: %s\n", reason.c_str());
  return code;
}

// Once the log has started, a refusal goes through it, after its lines.
int fail(Logger& log, int code, const std::string& reason) {
  log.plain("rk512_server: " + reason);
  log.close(Logger::kCloseWait);
  return code;
}

const char* outcome_text(rk512::server::ServerSegment::Outcome outcome) {
  using Outcome = rk512::server::ServerSegment::Outcome;
  switch (outcome) {
    case Outcome::kCreated:
      return "created";
    case Outcome::kReplaced:
      return "created anew in place of a too small one of a server that is gone";
    case Outcome::kTakenOver:
      return "taken over from a server that is gone";
    case Outcome::kServerAlive:
      return "owned by a running server";
    case Outcome::kForeign:
      return "not made by this server";
    case Outcome::kForeignUser:
      return "another user's";
    case Outcome::kFailed:
      return "failed";
  }
  return "?";
}

void shut_down(rk512::server::ServerSegment& segment, const Logger& log) {
  log.info("shutting down");
  segment.view().server_stat().store(rk512::shm::kShutdown);
  const Clock::time_point deadline = Clock::now() + kDetachGrace;
  int attached = segment.attach_count();
  while (attached > 1 && Clock::now() < deadline) {
    sleep_for(kDetachLook);
    attached = segment.attach_count();
  }
  if (attached > 1)
    log.info("%d clients still attached; removing the segment all the same", attached - 1);
  std::string error;
  if (!segment.remove(&error)) log.info("cannot remove the segment: %s", error.c_str());
  log.info("segment removed, exiting");
}

// How long the server may sleep without a look of its own, for the clients
// that never ring. Such a client is any owner whose block carries no ring
// mark of its pid, the client of the link exchange, and any process
// attached beyond those that own blocks (it may claim the link next).
class OwnLooks {
 public:
  Clock::duration next(const rk512::server::ServerSegment& segment,
                       const rk512::server::BlockPool& pool,
                       const rk512::server::LinkService& link) {
    if (link.active() || pool.silent_owner()) {
      others_ = kUncounted;
      return kSilentLook;
    }
    const int others = segment.attach_count() - 1;  // every attachment but the server's
    quiet_ = others == others_ ? std::min<Clock::duration>(2 * quiet_, kQuietLook) : kClaimLook;
    others_ = others;
    if (others < 0 || others > pool.owner_process_count()) return kClaimLook;
    return quiet_;
  }

 private:
  static constexpr int kUncounted = std::numeric_limits<int>::min();
  int others_ = kUncounted;
  Clock::duration quiet_ = kClaimLook;
};

// The host blocks as ranges for the log: "DB 200-209, DX 5".
std::string host_block_text(const std::vector<rk512::server::HostBlockId>& ids) {
  std::string text;
  for (std::size_t i = 0; i < ids.size();) {
    std::size_t last = i;
    while (last + 1 < ids.size() && ids[last + 1].area == ids[i].area &&
           ids[last + 1].db == ids[last].db + 1)
      ++last;
    if (!text.empty()) text += ", ";
    text += rk512::server::block_name(ids[i]);
    if (last > i) text += "-" + std::to_string(ids[last].db);
    i = last + 1;
  }
  return text;
}

// Opens the host blocks of --host-blocks and says in the log what they are
// and what a restart does to them. nullptr with the reason in *error.
std::unique_ptr<rk512::server::HostBlocks> open_host_blocks(
    const rk512::server::ServerOptions& options, const Logger& log, std::string* error) {
  rk512::server::HostOpenNote note;
  auto blocks =
      rk512::server::HostBlocks::open(options.host_block_list, options.host_store, error, &note);
  if (!blocks) return nullptr;
  const auto& ids = blocks->blocks();
  log.info("host blocks: %s (%zu, words 0 to 2047 each)%s", host_block_text(ids).c_str(),
           ids.size(),
           options.simulate ? "; they shadow the simulation's blocks of the same number" : "");
  std::vector<rk512::server::HostBlockId> beyond;
  for (const auto& id : ids)
    if (id.db > 255) beyond.push_back(id);
  if (!beyond.empty())
    log.info(
        "host blocks %s: a DB/DX number on the line is one byte, so only clients reach them, "
        "never the controller",
        host_block_text(beyond).c_str());
  if (options.host_store.empty()) {
    log.info("host blocks in memory only (no --host-store): a restart loses their words and flags");
  } else if (!note.store_found) {
    log.info("host blocks kept in %s: no file yet, all words zero", options.host_store.c_str());
  } else {
    log.info("host blocks kept in %s: loaded", options.host_store.c_str());
    if (!note.not_in_store.empty())
      log.info("host blocks %s not in %s: they start at zero",
               host_block_text(note.not_in_store).c_str(), options.host_store.c_str());
  }
  return blocks;
}

// A change of the host blocks (a controller's SEND on the line's thread, say)
// rings the main loop, so that a client waiting on a flag is served at once.
// The segment exists only while the main loop runs; the mutex keeps a ring
// from meeting its removal.
class HostRinger {
 public:
  void attach(rk512::shm::SegmentView view) {
    std::lock_guard<std::mutex> lock(mutex_);
    view_ = view;
  }
  void detach() {
    std::lock_guard<std::mutex> lock(mutex_);
    view_.reset();
  }
  void ring() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (view_) rk512::shm::ring(*view_);
  }

 private:
  std::mutex mutex_;
  std::optional<rk512::shm::SegmentView> view_;
};

HostRinger host_ringer;

// The main loop: link exchange, removals and reclaims, then the jobs; then a
// wait for a ring, a timer or the own look. Ends with the shutdown.
void serve(rk512::server::ServerSegment& segment, Logger& log,
           rk512::server::Controller& controller, const rk512::server::ServerOptions& options,
           rk512::server::ServerStatus& status) {
  const int max_blocks = options.max_blocks;
  rk512::server::BlockPool pool(segment.view());
  rk512::server::JobEngine engine(segment.view(), pool.table(), controller, log,
                                  options.host_blocks, options.merge);
  engine.publish_to(&status);
  rk512::server::LinkService link(segment.view(), pool, log, max_blocks);
  rk512::server::RemovalService removals(segment.view(), pool, log);
  const rk512::shm::SegmentView view = segment.view();
  OwnLooks own_looks;
  host_ringer.attach(view);
  while (stop_requested.load() == 0) {
    // Read before the looks: a ring while they run ends the wait at once.
    const std::uint32_t seen = view.wake_word().load();
    const Clock::time_point now = Clock::now();
    link.step(now);
    removals.step(now);
    engine.step(now);
    // The host blocks' counters move on the line's thread too, refusals
    // without a ring: copied at every turn (a write only when one moved),
    // and at least once a second.
    Clock::time_point due =
        std::min({removals.next_reclaim(), engine.next_step_due(now, kLockRetry),
                  now + own_looks.next(segment, pool, link)});
    if (options.host_blocks != nullptr) {
      status.host_blocks(options.host_blocks->status());
      due = std::min(due, now + kHostStatusPeriod);
    }
    rk512::shm::wait_for_ring(view, seen, due - Clock::now());
  }
  engine.stop_ringing();  // the segment goes in the shutdown
  host_ringer.detach();
  // While the engine is still alive: the clients hear of the end at once,
  // and stopping the engine then cancels a controller job under way.
  shut_down(segment, log);
}

}  // namespace

int main(int argc, char* argv[]) {
  // A reader of standard error that has gone must cost log lines, not the
  // server: a write then fails with EPIPE instead.
  signal(SIGPIPE, SIG_IGN);
  rk512::server::ServerOptions options;
  std::string error;
  switch (rk512::server::parse_options(argc, argv, &options, &error)) {
    case rk512::server::ParseResult::kHelp:
      std::fputs(rk512::server::usage_text(), stdout);
      return kExitOk;
    case rk512::server::ParseResult::kVersion:
      std::printf("rk512_server %s\n", RK512_VERSION);
      return kExitOk;
    case rk512::server::ParseResult::kUsageError:
      return usage_error(error);
    case rk512::server::ParseResult::kRun:
      break;
  }
  // The rc-file first, in both modes, so that a bad line setting shows
  // before the first run on the line.
  rk512::server::ServerConfig config;
  rk512::line::LineSettings line_settings;
  std::vector<std::string> config_errors;
  // Both run, so that one start names every failing line.
  const bool config_read =
      rk512::server::read_server_config(options.rc_file, &config, &config_errors);
  const bool config_checked =
      rk512::server::check_server_config(options.rc_file, config, &line_settings, &config_errors);
  if (!config_read || !config_checked) {
    for (const std::string& line : config_errors)
      std::fprintf(stderr, "rk512_server: %s\n", line.c_str());
    return kExitUsage;
  }

  const std::string& port = config.value(rk512::rc::Key::kPort);
  if (!options.simulate && !config.has(rk512::rc::Key::kPort))
    return fail(kExitUsage, options.rc_file +
                                " sets no PORT: name the controller's line there, or start with "
                                "--simulate to use the embedded simulated controller");
  rk512::line::apply_procedure_qvz(rk512::line::procedure_of(options.line),
                                   config.has(rk512::rc::Key::kQvz), &line_settings);
  // Before the key: the port alone is looked at, and nothing else touched.
  if (options.check_port)
    return rk512::server::check_port(port, line_settings, stdout, stderr) ? kExitOk : kExitFailure;

  std::unique_ptr<rk512::server::Controller> sim_controller;
  if (options.simulate) {
    sim_controller = rk512::server::make_sim_controller(options.sim, &error);
    if (!sim_controller) return fail(kExitUsage, "simulated controller: " + error);
  }
  const std::string& key_path = config.key_path();
  const key_t key = ftok(key_path.c_str(), rk512::shm::kKeyProjectId);
  const int key_error = errno;
  if (key == -1)
    return fail(kExitFailure, "cannot derive the segment key from \"" + key_path +
                                  "\" (SHMNAME, else PORT): " + std::strerror(key_error));

  Logger log(options.verbose);
  log.info("starting, version %s, key path %s, at most %d blocks, %s", RK512_VERSION,
           key_path.c_str(), options.max_blocks,
           options.simulate ? "simulated controller"
                            : ("controller on the line " + rk512::line::printable(port)).c_str());
  install_stop_handlers();

  // Before the line, which serves the controller's telegrams on them from
  // its start; a store file that is refused stops the start.
  std::unique_ptr<rk512::server::HostBlocks> host_blocks;
  if (!options.host_block_list.empty()) {
    host_blocks = open_host_blocks(options, log, &error);
    if (!host_blocks) return fail(log, kExitFailure, error + "; not starting");
    options.host_blocks = host_blocks.get();
    host_blocks->on_change([] { host_ringer.ring(); });
  }

  // The line first: a port that cannot be opened must leave an existing
  // segment, and a pidfile, as they are.
  std::unique_ptr<rk512::server::LineController> line_controller;
  if (!options.simulate) {
    line_controller = rk512::server::LineController::open(port, line_settings, options.line, log,
                                                          &error, options.host_blocks);
    if (!line_controller)
      return fail(log, kExitFailure, "cannot start the line: " + error + "; not starting");
  }
  rk512::server::Controller& controller =
      sim_controller ? *sim_controller : static_cast<rk512::server::Controller&>(*line_controller);

  rk512::server::ServerSegment segment;
  const rk512::server::ServerSegment::OpenResult opened = segment.open(key, options.shm_mode);
  using Outcome = rk512::server::ServerSegment::Outcome;
  if (opened.outcome == Outcome::kServerAlive)
    return fail(log, kExitFailure,
                "the segment of " + key_path + " belongs to a running server (pid " +
                    std::to_string(opened.other_pid) + "); not starting");
  if (opened.outcome == Outcome::kForeign)
    return fail(log, kExitFailure,
                "a segment that no rk512_server made exists under the key of " + key_path +
                    " (id " + std::to_string(segment.id()) +
                    "); not touching it: remove it or choose another key path");
  if (opened.outcome == Outcome::kForeignUser) {
    using rk512::server::user_text;
    const std::string us = user_text(geteuid());
    const std::string whose = opened.ownership == rk512::server::Ownership::kOtherOwner
                                  ? "belongs to another user, " + user_text(opened.owner_uid) +
                                        (opened.creator_uid != opened.owner_uid
                                             ? " (created by " + user_text(opened.creator_uid) + ")"
                                             : "") +
                                        ", not to " + us + " who runs this server"
                                  : "was created by another user, " +
                                        user_text(opened.creator_uid) + ", though it is owned by " +
                                        us + " who runs this server";
    return fail(log, kExitFailure,
                "the segment under the key of " + key_path + " (id " +
                    std::to_string(segment.id()) + ") " + whose +
                    "; not taking it over, as that user could read, write and remove it: "
                    "remove it (ipcrm -m " +
                    std::to_string(segment.id()) + ") or choose another key path");
  }
  if (opened.outcome == Outcome::kFailed)
    return fail(log, kExitFailure,
                "cannot set up the segment of " + key_path +
                    (segment.id() >= 0 ? " (id " + std::to_string(segment.id()) + ")" : "") + ": " +
                    opened.error);
  if (!opened.error.empty()) log.info("%s", opened.error.c_str());
  segment.initialise(getpid());
  rk512::server::ServerStatus status(
      segment.view(), options.simulate                 ? rk512::shm::status::kSimulation
                      : rk512::line::is_tcp_port(port) ? rk512::shm::status::kTcp
                                                       : rk512::shm::status::kSerial);
  // The line reports to the status from its own thread while status lives.
  struct StatusAttachment {
    rk512::server::LineController* line;
    ~StatusAttachment() {
      if (line != nullptr) line->attach_status(nullptr);
    }
  } attachment{line_controller.get()};
  if (line_controller) line_controller->attach_status(&status);
  // The mode as the segment has it, read back, not as it was asked for.
  const int mode = segment.mode();
  if (mode < 0) {
    segment.remove();
    return fail(log, kExitFailure,
                "cannot read back the mode of segment " + std::to_string(segment.id()));
  }
  log.info("segment %d %s, mode %04o", segment.id(), outcome_text(opened.outcome),
           static_cast<unsigned>(mode));

  if (!options.pidfile.empty() &&
      !rk512::server::write_pidfile(options.pidfile, getpid(), &error)) {
    segment.remove();
    return fail(log, kExitFailure, error);
  }
  log.info("ready pid %d key %s", static_cast<int>(getpid()), key_path.c_str());
  rk512::server::notify_ready(log);

  serve(segment, log, controller, options, status);
  if (!options.pidfile.empty() && !rk512::server::remove_pidfile(options.pidfile, getpid()))
    log.info("pidfile %s no longer holds this server's pid; left in place",
             options.pidfile.c_str());
  return kExitOk;
}
