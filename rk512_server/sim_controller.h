// The embedded simulated controller: data blocks DB and DX in memory. It
// refuses what the line refuses, the same way, so that a program tried on
// the simulation behaves the same on the line: a job the telegram header
// cannot carry (a block above 255) gets RK512 error 0x0C at once.
#pragma once

#include <memory>
#include <string>

#include "controller.h"

namespace rk512::server {

struct SimOptions {
  // Which data blocks exist. Empty: every DB and DX from 2 to 65535, with
  // 2048 words each, all 0 at start, allocated on first use (those above
  // 255 cannot be reached: refused as on the line). Otherwise a
  // comma-separated list of D<n>, X<n>, D<n>-<m>, X<n>-<m>; the others give
  // RK512 error 0x14.
  std::string blocks;
  bool stop = false;  // the CPU is in STOP: every job gives 0x2A
  int delay_ms = 0;   // every job takes this long
};

// nullptr, with the reason in *error, when options.blocks cannot be read.
std::unique_ptr<Controller> make_sim_controller(const SimOptions& options, std::string* error);

}  // namespace rk512::server
