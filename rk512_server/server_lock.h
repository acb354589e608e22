// The server's side of the two-flag handshake on a job block.
#pragma once

#include "rk512_shm_layout.h"

namespace rk512::server {

// Takes the block's server_lock, but only while the client does not hold its
// client_lock: raise our flag, then look at the client's once more (both
// accesses sequentially consistent, so that at least one side sees the
// other). False when the client holds the block; try again at a later pass.
// Only 0 and 1 are ever written, because the client's status query asks for
// exactly 1.
inline bool try_server_lock(shm::BlockView block) {
  if (block.client_lock().load() != 0) return false;
  block.server_lock().store(1);
  if (block.client_lock().load() != 0) {
    block.server_lock().store(0);
    return false;
  }
  return true;
}

inline void release_server_lock(shm::BlockView block) {
  block.server_lock().store(0);
}

}  // namespace rk512::server
