// Takes blocks back: those that their clients remove, and those of clients
// that have died.
#pragma once

#include <chrono>

#include "rk512_shm_layout.h"

namespace rk512::server {

class BlockPool;
class Logger;

// Dead owners are looked for once a second, so a dead client's blocks are
// free again within 1 s plus one pass of the main loop after its death (the
// --help text says so too).
inline constexpr std::chrono::seconds kReclaimInterval{1};

class RemovalService {
 public:
  using Clock = std::chrono::steady_clock;

  RemovalService(shm::SegmentView segment, BlockPool& pool, const Logger& log);

  // Serves every removal request; reclaims dead owners' blocks when due.
  void step(Clock::time_point now);
  // When the next look for dead owners is due.
  Clock::time_point next_reclaim() const { return next_reclaim_; }

 private:
  void serve_removals();
  void reclaim_dead_owners();

  shm::SegmentView segment_;
  BlockPool& pool_;
  const Logger& log_;
  Clock::time_point next_reclaim_{};
};

}  // namespace rk512::server
