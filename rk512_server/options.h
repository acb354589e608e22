// The server's command line.
#pragma once

#include <sys/types.h>

#include <string>

#include "read_planner.h"
#include "rk512_shm_layout.h"
#include "rk512_telegram.h"
#include "sim_controller.h"

namespace rk512::server {

// The line's choices that are not rc-file keys: the clients share the file
// and refuse keys they do not know.
struct LineOptions {
  bool plain_3964 = false;  // 3964 without BCC; QVZ then 550 ms unless set
  int reaction_ms = 0;      // 0: by the line's speed
  // No command of ours for this long after a reaction timeout; -1: the
  // reaction time.
  int late_reaction_guard_ms = -1;
  // How long a job's telegram may wait to get onto the line; -1: the
  // reaction time, 0: no bound.
  int line_wait_ms = -1;
  std::string trace_file;  // empty: no trace
  line::DxSendForm dx_form = line::DxSendForm::kAX;
  std::uint8_t own_telegram_error = line::kRk512NoSuchBlock;
  bool nak_before_retry = true;
  bool yielded_attempt_counts = true;
};

struct ServerOptions {
  bool simulate = false;
  std::string pidfile;                // empty: none
  int max_blocks = shm::kBlockCount;  // blocks handed out at most
  bool verbose = false;
  mode_t shm_mode = 0660;  // may only be widened
  SimOptions sim;
  LineOptions line;
  MergeRules merge;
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
