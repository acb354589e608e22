// The server's side of the link exchange: one client at a time claims the
// header's link fields, asks for a block and reads the answer.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>

#include "rk512_shm_layout.h"

namespace rk512::server {

class BlockPool;
class Logger;

class LinkService {
 public:
  using Clock = std::chrono::steady_clock;

  LinkService(shm::SegmentView segment, BlockPool& pool, const Logger& log, int max_blocks);

  // One look at the link fields; moves the exchange on by at most one step.
  void step(Clock::time_point now);

  // True while a client claims the link or is being served, so that the
  // main loop keeps its short look interval.
  bool active() const;

 private:
  enum Step {
    kFree,          // link_pid 0: waiting for a claim in link_req_pid
    kAwaitRequest,  // link_pid = client: waiting for link_req 1
    kAnswered,      // server_stat written: waiting for link_req 0
    kAcknowledged,  // server_stat 0 again: waiting for the claim to go
  };

  void serve_claim(Clock::time_point now);
  void answer(Clock::time_point now);
  void acknowledge(Clock::time_point now);
  void release_link(Clock::time_point now);
  void give_back(const char* why, Clock::time_point now);
  bool still_unacknowledged_grant() const;
  void enter(Step next, Clock::time_point now);
  static const char* step_name(Step step);

  shm::SegmentView segment_;
  BlockPool& pool_;
  const Logger& log_;
  int max_blocks_;

  Step step_ = kFree;
  pid_t client_ = 0;
  int unacknowledged_block_ = -1;                // granted in this exchange, answer not yet read
  std::uint32_t unacknowledged_generation_ = 0;  // its generation at the grant
  Clock::time_point step_since_{};
  Clock::duration stall_limit_{};
};

}  // namespace rk512::server
