#include "block_allocator.h"

#include <cassert>

namespace rk512::server {

namespace {

constexpr std::int32_t round_up(std::int32_t size) {
  return (size + BlockAllocator::kAlignment - 1) / BlockAllocator::kAlignment *
         BlockAllocator::kAlignment;
}

static_assert(shm::kDataSize % BlockAllocator::kAlignment == 0);

}  // namespace

BlockAllocator::BlockAllocator() {
  free_[0] = Stretch{0, shm::kDataSize};
  count_ = 1;
}

std::optional<BlockAllocator::Stretch> BlockAllocator::allocate(std::int32_t size) {
  if (size <= 0 || size > shm::kDataSize || allocated_ >= shm::kBlockCount) return std::nullopt;
  const std::int32_t wanted = round_up(size);
  for (int i = 0; i < count_; ++i) {
    Stretch& hole = free_[i];
    if (hole.size < wanted) continue;
    const Stretch granted{hole.offset, wanted};
    hole.offset += wanted;
    hole.size -= wanted;
    if (hole.size == 0) erase(i);
    ++allocated_;
    return granted;
  }
  return std::nullopt;
}

void BlockAllocator::release(Stretch stretch) {
  --allocated_;
  int at = 0;
  while (at < count_ && free_[at].offset < stretch.offset) ++at;
  const bool joins_left = at > 0 && free_[at - 1].offset + free_[at - 1].size == stretch.offset;
  const bool joins_right = at < count_ && stretch.offset + stretch.size == free_[at].offset;
  if (joins_left && joins_right) {
    free_[at - 1].size += stretch.size + free_[at].size;
    erase(at);
  } else if (joins_left) {
    free_[at - 1].size += stretch.size;
  } else if (joins_right) {
    free_[at].offset = stretch.offset;
    free_[at].size += stretch.size;
  } else {
    insert(at, stretch);
  }
}

std::int32_t BlockAllocator::free_bytes() const {
  std::int32_t total = 0;
  for (int i = 0; i < count_; ++i) total += free_[i].size;
  return total;
}

std::int32_t BlockAllocator::largest_free() const {
  std::int32_t largest = 0;
  for (int i = 0; i < count_; ++i)
    if (free_[i].size > largest) largest = free_[i].size;
  return largest;
}

void BlockAllocator::erase(int index) {
  for (int i = index; i + 1 < count_; ++i) free_[i] = free_[i + 1];
  --count_;
}

void BlockAllocator::insert(int index, Stretch stretch) {
  // Holes lie between handed-out stretches, of which there are at most 64,
  // so there is always room for one more.
  assert(count_ < kMaxStretches);
  for (int i = count_; i > index; --i) free_[i] = free_[i - 1];
  free_[index] = stretch;
  ++count_;
}

}  // namespace rk512::server
