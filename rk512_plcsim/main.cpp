// rk512_plcsim: a controller on a 3964R line with RK512 telegrams, with
// scenarios and faults, for trying and testing a host without hardware.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "plc_memory.h"
#include "plcsim.h"
#include "plcsim_options.h"
#include "usage_error.h"

#ifndef RK512_VERSION
#define RK512_VERSION "unknown"
#endif

namespace {

enum ExitCode {
  kExitOk = 0,
  kExitFailure = 1,  // the line, the trace or a file could not be used
  kExitUsage = 2,    // command line, rc-file, scenario or preset file
};

}  // namespace

int main(int argc, char* argv[]) {
  rk512::plcsim::PlcsimOptions options;
  std::string error;
  switch (rk512::plcsim::parse_options(argc, argv, &options, &error)) {
    case rk512::plcsim::ParseResult::kHelp:
      std::fputs(rk512::plcsim::usage_text(), stdout);
      return kExitOk;
    case rk512::plcsim::ParseResult::kVersion:
      std::printf("rk512_plcsim %s\n", RK512_VERSION);
      return kExitOk;
    case rk512::plcsim::ParseResult::kUsageError:
      std::fputs(rk512::usage_error_text("rk512_plcsim", error).c_str(), stderr);
      return kExitUsage;
    case rk512::plcsim::ParseResult::kRun:
      break;
  }

  rk512::plcsim::Memory memory;
  if (!options.blocks.empty()) {
    std::vector<rk512::plcsim::BlockRange> ranges;
    rk512::plcsim::parse_block_ranges(options.blocks, true, &ranges, &error);  // checked already
    memory.set_blocks(ranges);
  }
  if (!options.preset_file.empty() && !memory.load(options.preset_file, &error)) {
    std::fprintf(stderr, "rk512_plcsim: %s\n", error.c_str());
    return kExitUsage;
  }

  // Signals arrive as readable data in the loop, never as work in a handler.
  // A host that has gone must cost a lost line, not the process.
  signal(SIGPIPE, SIG_IGN);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGUSR1);
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  const int signal_fd = signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
  if (signal_fd < 0) {
    std::fprintf(stderr, "rk512_plcsim: signalfd: %s\n", std::strerror(errno));
    return kExitFailure;
  }

  int status = kExitOk;
  {
    rk512::plcsim::Simulator simulator(options, &memory, stdout, signal_fd);
    if (!simulator.start(&error)) {
      std::fprintf(stderr, "rk512_plcsim: %s\n", error.c_str());
      close(signal_fd);
      return kExitFailure;
    }
    simulator.run();
    simulator.finish();
    simulator.print_counts(stdout);
  }
  close(signal_fd);
  if (!options.dump_file.empty() && !memory.dump(options.dump_file, &error)) {
    std::fprintf(stderr, "rk512_plcsim: %s\n", error.c_str());
    status = kExitFailure;
  }
  return status;
}
