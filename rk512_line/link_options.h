// The line's choices that are not rc-file keys, which the server takes as
// command-line options: the clients share the file and refuse keys they do
// not know. With the rc-file's line settings they make the link's options.
#pragma once

#include <cstdint>
#include <string>

#include "engine_3964r.h"
#include "line_session.h"
#include "line_settings.h"
#include "port_speed.h"
#include "rk512_telegram.h"

namespace rk512::line {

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
  DxSendForm dx_form = DxSendForm::kAX;
  std::uint8_t own_telegram_error = kRk512NoSuchBlock;
  bool nak_before_retry = true;
  bool yielded_attempt_counts = true;
  // Where the line looks for a USB adapter's latency timer; no option of
  // the command line: tests give a tree of their own.
  std::string sysfs_root = kSysfsRoot;
};

Procedure procedure_of(const LineOptions& options);

// The link's options for the line settings and these choices: the engine's
// and the job's settings, the reaction time and the waits that follow it,
// the answer to the partner's own telegrams, the line's speed. The trace and
// the observer are the caller's to set.
LinkOptions link_options_for(const LineSettings& settings, const LineOptions& options);

}  // namespace rk512::line
