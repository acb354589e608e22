// The server's command line.
#pragma once

#include <sys/types.h>

#include <string>

#include "link_options.h"
#include "read_planner.h"
#include "rk512_shm_layout.h"
#include "sim_controller.h"

namespace rk512::server {

class HostBlocks;

struct ServerOptions {
  bool simulate = false;
  bool check_port = false;            // open PORT, report and exit: no segment
  std::string pidfile;                // empty: none
  int max_blocks = shm::kBlockCount;  // blocks handed out at most
  bool verbose = false;
  mode_t shm_mode = 0660;  // may only be widened
  SimOptions sim;
  line::LineOptions line;
  MergeRules merge;
  std::string rc_file;
  // --host-blocks: the data blocks the server holds itself (the list syntax
  // of --sim-blocks); empty: none.
  std::string host_block_list;
  // --host-store: the file that keeps them across restarts; empty: memory only.
  std::string host_store;
  // The host blocks as main() opened them from the two above, for the line
  // and the job engine; nullptr without --host-blocks. Not an option.
  HostBlocks* host_blocks = nullptr;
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
