#include "removal_service.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include "block_pool.h"
#include "process.h"
#include "server_log.h"

namespace rk512::server {

RemovalService::RemovalService(shm::SegmentView segment, BlockPool& pool, const Logger& log)
    : segment_(segment), pool_(pool), log_(log) {}

void RemovalService::step(Clock::time_point now) {
  serve_removals();
  if (now >= next_reclaim_) {
    reclaim_dead_owners();
    next_reclaim_ = now + kReclaimInterval;
  }
}

// A removal may come at any time, also over a running job: the engine drops
// the block's job at its next pass, by the block's new generation.
void RemovalService::serve_removals() {
  for (int i = 0; i < shm::kBlockCount; ++i) {
    const shm::BlockView b = segment_.block(i);
    if (b.auftr_art().load() != shm::kRemove) continue;
    const BlockRecord& record = pool_.table()[static_cast<std::size_t>(i)];
    if (!record.owned) {
      // Nothing to free: answer as for a removed block, so that the writer
      // of the 90 is not left waiting.
      b.auftr_art().store(shm::kNotAllocated);
      log_.detail("removal of block %d, which is not allocated", i);
      continue;
    }
    const int owner = static_cast<int>(record.owner);
    pool_.release(i);
    log_.info("removed block %d of pid %d", i, owner);
  }
}

// Whatever the dead client's client_lock says: nobody is left to lower it.
// Each owner is looked at once, however many blocks it holds: a look reads
// /proc, and this runs every second beside idle clients too.
void RemovalService::reclaim_dead_owners() {
  std::array<pid_t, shm::kBlockCount> alive{};
  std::size_t alive_count = 0;
  for (int i = 0; i < shm::kBlockCount; ++i) {
    const BlockRecord& record = pool_.table()[static_cast<std::size_t>(i)];
    if (!record.owned) continue;
    const auto known = alive.begin() + static_cast<std::ptrdiff_t>(alive_count);
    if (std::find(alive.begin(), known, record.owner) != known) continue;
    if (process_alive(record.owner)) {
      alive[alive_count++] = record.owner;
      continue;
    }
    const int owner = static_cast<int>(record.owner);
    pool_.release(i);
    log_.info("reclaimed block %d of dead pid %d", i, owner);
  }
}

}  // namespace rk512::server
