// rk512_mqtt: the controller's data on an MQTT broker. Reads the points of
// its configuration through the client library and rk512_server, publishes
// them as JSON, and writes what set messages ask for.
#include <signal.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bridge.h"
#include "broker.h"
#include "config.h"
#include "log.h"
#include "values.h"

#ifndef RK512_VERSION
#error "RK512_VERSION must be defined by the build"
#endif

namespace {

using namespace rk512::mqtt;

enum ExitStatus {
  kExitOk = 0,
  kExitSetup = 1,   // the broker's client cannot be set up
  kExitConfig = 2,  // command line or configuration
};

// The server's 64 job blocks.
constexpr int kServerBlocks = 64;

// The handler's one link to the rest: volatile sig_atomic_t is what a signal handler may store to
// portably. 0 means that no stop was asked for.
volatile std::sig_atomic_t stop_signal = 0;

void on_stop(int signal_number) {
  stop_signal = signal_number;
}

// The flags stay 0, without SA_RESTART, so a blocking call that a stop signal interrupts can
// return with EINTR instead of going on. SIGHUP stops the program like the other two; it does not
// reload the configuration.
void install_stop_handlers() {
  struct sigaction action {};
  action.sa_handler = on_stop;
  sigemptyset(&action.sa_mask);
  for (const int s : {SIGTERM, SIGINT, SIGHUP}) sigaction(s, &action, nullptr);
  // A broker that goes away mid-write must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
}

const char kHelp[] =
    "Usage: rk512_mqtt [options] CONFIG\n"
    "The controller's data on an MQTT broker: reads the points of CONFIG (TOML)\n"
    "through rk512_server and publishes them as JSON under the topic prefix;\n"
    "writes what PREFIX/NAME/set asks for into writable points.\n"
    "\n"
    "Options:\n"
    "  --check        check CONFIG, print the read jobs it makes, and exit\n"
    "  --help         show this text and exit\n"
    "  --version      show the version and exit\n"
    "\n"
    "Exit status:\n"
    "  0 stopped by SIGTERM, SIGINT or SIGHUP (or --check passed)\n"
    "  1 the broker's client cannot be set up (TLS files)\n"
    "  2 bad command line or configuration\n";

// Reads the plan from the bridge that main has built, so what --check prints is the grouping a
// real run would use.
void print_plan(const Config& config, const Bridge& bridge) {
  std::size_t flags = 0;
  for (const Point& p : config.points)
    if (p.flag) ++flags;
  // The job for writes shows only as a surplus: with 3 read groups and 1 flag point, a need of 5
  // jobs means a write job, a need of 4 means none.
  const bool write_job = bridge.jobs_needed() > static_cast<int>(bridge.groups().size() + flags);
  // The string built for the flag jobs is a temporary; it lives until the end of this full
  // expression, so its c_str() is still valid while printf runs.
  std::printf("%s: %zu point%s in %zu read job%s%s%s\n", config.file.c_str(), config.points.size(),
              config.points.size() == 1 ? "" : "s", bridge.groups().size(),
              bridge.groups().size() == 1 ? "" : "s",
              flags == 0
                  ? ""
                  : (", " + std::to_string(flags) + " flag job" + (flags == 1 ? "" : "s")).c_str(),
              write_job ? " and a write job" : "");
  for (const ReadGroup& g : bridge.groups()) {
    std::string names;
    // Group members are indexes into config.points, so the points must keep their order from the
    // time the bridge is built.
    for (const std::size_t i : g.points)
      names += (names.empty() ? "" : " ") + config.points[i].name;
    std::printf("  %s%u %d %d every %d ms: %s\n", g.dwtyp == 'X' ? "DX" : "DB", g.dbnr, g.dw,
                g.words, g.raster_ms, names.c_str());
  }
  for (const Point& p : config.points)
    if (p.flag)
      std::printf("  %s %d %d on flag %d.%d: %s\n", p.area().c_str(), p.dw, p.words(), p.flag->byte,
                  p.flag->bit, p.name.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  bool check_only = false;
  std::string file;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help") {
      std::fputs(kHelp, stdout);
      return kExitOk;
    }
    if (arg == "--version") {
      std::printf("rk512_mqtt %s\n", RK512_VERSION);
      return kExitOk;
    }
    if (arg == "--check") {
      // Only noted here, so that --check may stand before or after CONFIG.
      check_only = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      std::fprintf(stderr, "rk512_mqtt: unknown option %s\n%s", arg.c_str(), kHelp);
      return kExitConfig;
    } else if (file.empty()) {
      file = arg;
    } else {
      std::fprintf(stderr, "rk512_mqtt: one CONFIG only\n%s", kHelp);
      return kExitConfig;
    }
  }
  if (file.empty()) {
    std::fprintf(stderr, "rk512_mqtt: no CONFIG\n%s", kHelp);
    return kExitConfig;
  }

  std::vector<std::string> errors;
  const std::optional<Config> config = load_config(file, &errors);
  if (!config) {
    for (const std::string& e : errors) std::fprintf(stderr, "rk512_mqtt: %s\n", e.c_str());
    std::fprintf(stderr, "rk512_mqtt: %s refused: nothing published\n", file.c_str());
    return kExitConfig;
  }
  // The bridge is given the broker, so the broker is declared first: locals are destroyed in
  // reverse order and the bridge goes before it.
  Broker broker(config->broker);
  Bridge bridge(*config, broker);
  // Stands before the --check branch, so a configuration that needs too many jobs fails the check
  // with status 2 as well.
  if (bridge.jobs_needed() > kServerBlocks) {
    std::fprintf(stderr,
                 "rk512_mqtt: %s: the points need %d jobs on the server, which has %d job "
                 "blocks: merge points or give them one raster\n",
                 file.c_str(), bridge.jobs_needed(), kServerBlocks);
    return kExitConfig;
  }
  // Leaves before the handlers are installed and broker.start() is called.
  if (check_only) {
    print_plan(*config, bridge);
    return kExitOk;
  }

  // Installed before the broker starts, so a stop signal that comes during the start is kept in
  // stop_signal and run() can see it.
  install_stop_handlers();
  log_line("starting, version %s, %s, %zu points in %zu read jobs, broker %s:%d%s, prefix %s",
           RK512_VERSION, config->link.rc_file.c_str(), config->points.size(),
           bridge.groups().size(), config->broker.host.c_str(), config->broker.port,
           config->broker.tls() ? " (TLS)" : "", config->broker.prefix.c_str());
  std::string error;
  if (!broker.start(&error)) {
    log_line("%s", error.c_str());
    return kExitSetup;
  }
  // Gets the address, not the value, because the handler changes the variable while run() is at
  // work.
  bridge.run(&stop_signal);
  log_line("stopping on %s: jobs released, publishing offline", strsignal(stop_signal));
  // Waits with a limit of 2000 ms; a false result means that the network thread has not ended.
  if (!broker.stop(std::chrono::milliseconds(2000))) {
    // The network thread hangs in a connect to an unreachable broker.
    log_line("stopped, leaving a connect to the broker behind");
    // Ends the process without destructors or exit handlers, which might wait for the thread that
    // hangs. The log loses nothing by it, since log_line writes directly and leaves nothing in a
    // stdio buffer.
    std::_Exit(kExitOk);
  }
  log_line("stopped");
  return kExitOk;
}
