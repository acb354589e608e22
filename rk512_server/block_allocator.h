// Free space of the data area: stretches handed out first fit, at offsets
// aligned to 8 bytes, and merged with their neighbours when they come back,
// so that any number of open/close cycles leaves the area whole again.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "rk512_shm_layout.h"

namespace rk512::server {

class BlockAllocator {
 public:
  static constexpr std::int32_t kAlignment = 8;

  BlockAllocator();

  // A stretch of at least size bytes: its offset from the start of the data
  // area and its length (size rounded up to the alignment). nullopt when
  // size is 0, negative or larger than the area, when no stretch fits, or
  // when one stretch per job block is already out.
  struct Stretch {
    std::int32_t offset = 0;
    std::int32_t size = 0;
  };
  std::optional<Stretch> allocate(std::int32_t size);

  // Gives back a stretch that allocate() handed out.
  void release(Stretch stretch);

  std::int32_t free_bytes() const;
  std::int32_t largest_free() const;
  int free_stretch_count() const { return count_; }
  int allocated_count() const { return allocated_; }

 private:
  // 64 buffers at most split the area into at most 65 free stretches.
  static constexpr int kMaxStretches = shm::kBlockCount + 1;
  void erase(int index);
  void insert(int index, Stretch stretch);

  std::array<Stretch, kMaxStretches> free_{};  // sorted by offset, never adjacent
  int count_ = 0;
  int allocated_ = 0;
};

}  // namespace rk512::server
