// Telling the server that something is written for it, so that it need not
// look at the segment on its own. A server that never reads the wake fields
// loses nothing by them: they lie in its part of the header, unused there.
#include "client_internal.h"
#include "rk512_wake.h"

namespace rk512::client {

void ring_server(shm::SegmentView segment) {
  shm::ring(segment);
}

void mark_ringing(shm::SegmentView segment, int block, std::int32_t pid) {
  if (block < 0 || block >= shm::kBlockCount) return;  // no block of ours: nothing to mark
  segment.ring_pid(block).store(pid);
}

}  // namespace rk512::client
