#include "block_pool.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstddef>

namespace rk512::server {

BlockPool::BlockPool(shm::SegmentView segment) : segment_(segment) {}

BlockPool::Grant BlockPool::grant(pid_t owner, std::int32_t bufsize, int max_blocks) {
  Grant result;
  const int index = first_free_index();
  if (owned_ >= max_blocks || index < 0) {
    result.refusal = shm::kRefusedNoBlock;
    return result;
  }
  const std::optional<BlockAllocator::Stretch> buffer = allocator_.allocate(bufsize);
  if (!buffer) {
    result.refusal = shm::kRefusedNoBuffer;
    return result;
  }

  BlockRecord& record = table_[static_cast<std::size_t>(index)];
  record.owned = true;
  record.owner = owner;
  record.data_offset = buffer->offset;
  record.data_size = buffer->size;
  ++record.generation;
  ++owned_;

  // A new owner must never read the last owner's words.
  shm::zero_segment_bytes(segment_.data_area() + buffer->offset,
                          static_cast<std::size_t>(buffer->size));
  // A mark left by an earlier owner, whose pid this owner may carry now,
  // must not pass for this one's.
  segment_.ring_pid(index).store(0);
  const shm::BlockView b = segment_.block(index);
  b.owner_pid().store(owner);
  b.data_offset().store(buffer->offset);
  b.data_size().store(buffer->size);
  b.stat3964().store(0);
  b.stat512().store(0);
  b.auftr_stat().store(shm::kPending);
  b.server_lock().store(0);
  b.client_lock().store(0);
  b.auftr_art().store(shm::kIdle);
  result.index = index;
  return result;
}

void BlockPool::release(int index) {
  BlockRecord& record = table_[static_cast<std::size_t>(index)];
  assert(record.owned);
  allocator_.release(BlockAllocator::Stretch{record.data_offset, record.data_size});
  record.owned = false;
  record.owner = 0;
  record.data_offset = 0;
  record.data_size = 0;
  ++record.generation;
  --owned_;

  segment_.ring_pid(index).store(0);
  const shm::BlockView b = segment_.block(index);
  b.owner_pid().store(0);
  b.server_lock().store(0);
  b.auftr_art().store(shm::kNotAllocated);
}

bool BlockPool::owner_rings(int index) const {
  const BlockRecord& record = table_[static_cast<std::size_t>(index)];
  return record.owned && segment_.ring_pid(index).load() == record.owner;
}

bool BlockPool::silent_owner() const {
  for (int i = 0; i < shm::kBlockCount; ++i)
    if (table_[static_cast<std::size_t>(i)].owned && !owner_rings(i)) return true;
  return false;
}

int BlockPool::owner_process_count() const {
  std::array<pid_t, shm::kBlockCount> owners{};
  std::size_t n = 0;
  for (const BlockRecord& record : table_)
    if (record.owned) owners[n++] = record.owner;
  const auto end = owners.begin() + static_cast<std::ptrdiff_t>(n);
  std::sort(owners.begin(), end);
  return static_cast<int>(std::unique(owners.begin(), end) - owners.begin());
}

int BlockPool::first_free_index() const {
  for (int i = 0; i < shm::kBlockCount; ++i)
    if (!table_[static_cast<std::size_t>(i)].owned) return i;
  return -1;
}

}  // namespace rk512::server
