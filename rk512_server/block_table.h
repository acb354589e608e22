// The server's own record of its 64 job blocks, kept by the block pool. The
// segment copy of these values can be written by any attached process; the
// server decides by this record alone.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>

#include "rk512_shm_layout.h"

namespace rk512::server {

struct BlockRecord {
  bool owned = false;
  pid_t owner = 0;
  std::int32_t data_offset = 0;
  std::int32_t data_size = 0;
  // Counts every grant and every free of the block, so that a job result
  // that completes late is never written into a block given away meanwhile;
  // the job engine learns of a free or a new grant by it alone.
  std::uint32_t generation = 0;
};

using BlockTable = std::array<BlockRecord, shm::kBlockCount>;

}  // namespace rk512::server
