// The server's command line.
#pragma once

#include <sys/types.h>

#include <string>

#include "link_options.h"
#include "rk512_shm_layout.h"
#include "sim_controller.h"

namespace rk512::server {

struct ServerOptions {
  bool simulate = false;
  bool check_port = false;            // open PORT, report and exit: no segment
  std::string pidfile;                // empty: none
  int max_blocks = shm::kBlockCount;  // blocks handed out at most
  bool verbose = false;
  mode_t shm_mode = 0660;  // may only be widened
  SimOptions sim;
  line::LineOptions line;
  std::string rc_file;
};

enum class ParseResult {
  kRun,
  kHelp,
  kVersion,
  kUsageError,  // the reason is in *error
};

ParseResult parse_options(int argc, char* const argv[], ServerOptions* options, std::string* error);

// The text of --help.
const char* usage_text();

}  // namespace rk512::server
