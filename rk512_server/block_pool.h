// The job blocks as the server hands them out and takes them back: its own
// record of each block, the data area's free space, and the segment fields
// that a grant and a free write. The pool alone writes the records; every
// other part reads them through table().
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "block_allocator.h"
#include "block_table.h"
#include "rk512_shm_layout.h"

namespace rk512::server {

class BlockPool {
 public:
  explicit BlockPool(shm::SegmentView segment);

  // A granted block index, or the refusal answer for server_stat.
  struct Grant {
    int index = -1;
    std::int8_t refusal = 0;
    bool granted() const { return index >= 0; }
  };

  // Hands out a free block to owner with a zeroed buffer of at least bufsize
  // bytes and its ring pid cleared; auftr_art 0 is its last write. Refuses with 14 once max_blocks
  // blocks are owned (tested first), with 13 for a size of 0 or less, above
  // the data area, or when no free stretch is large enough.
  Grant grant(pid_t owner, std::int32_t bufsize, int max_blocks);

  // Frees block and buffer and clears its ring pid; auftr_art 255 is the
  // last write. The block must
  // be owned. Its new generation tells the job engine to drop the block's
  // job at its next pass.
  void release(int index);

  int owned_count() const { return owned_; }

  // Whether the owner of the owned block index rings for its requests: the
  // block's ring pid names the pid the block was handed to. Read afresh.
  bool owner_rings(int index) const;
  // True while an owned block's owner does not ring: its requests are seen
  // only by the server's own looks.
  bool silent_owner() const;
  // How many processes own blocks, each counted once.
  int owner_process_count() const;

  const BlockTable& table() const { return table_; }

 private:
  int first_free_index() const;

  shm::SegmentView segment_;
  BlockTable table_{};
  BlockAllocator allocator_;
  int owned_ = 0;
};

}  // namespace rk512::server
