/*
 * Tests the allocator over an area of 49152 bytes in which granted stretches are multiples of 8
 * bytes long. Tables of single requests and scripted sequences pin down rounding, first fit and
 * the joining of freed neighbours; a seeded random run then repeats full allocate and release
 * cycles on one allocator. The checks read the returned offsets and sizes and the free space that
 * remains, so bookkeeping that drifts from what was handed out shows up.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <vector>

#include "block_allocator.h"

namespace {

using rk512::server::BlockAllocator;

TEST(BlockAllocator, SizesAreCheckedAndRoundedToTheAlignment) {
  struct Row {
    const char* name;
    std::int32_t size;
    bool granted;
    std::int32_t granted_size;
  };
  // Sizes round up to the next multiple of 8: 9 becomes 16 and 49151 just fits as 49152, while
  // 49153 would need 49160.
  const Row rows[] = {
      {"zero", 0, false, 0},
      {"negative", -1, false, 0},
      {"above the area", 49153, false, 0},
      {"one byte", 1, true, 8},
      {"exactly 8", 8, true, 8},
      {"9", 9, true, 16},
      {"odd near the end", 49151, true, 49152},
      {"whole area", 49152, true, 49152},
  };
  for (const Row& row : rows) {
    BlockAllocator a;
    const auto s = a.allocate(row.size);
    ASSERT_EQ(s.has_value(), row.granted) << row.name;
    if (!s) continue;
    EXPECT_EQ(s->offset, 0) << row.name;
    EXPECT_EQ(s->size, row.granted_size) << row.name;
    EXPECT_EQ(a.free_bytes(), 49152 - row.granted_size) << row.name;
  }
}

// A script of allocations (expected offset, -1 for a refusal) and frees
// (of the n-th allocation), then the free space it must leave.
struct Op {
  char what;  // 'a' allocate arg bytes expecting offset expect; 'f' free allocation arg
  std::int32_t arg;
  std::int32_t expect = 0;
};
struct Script {
  const char* name;
  std::vector<Op> ops;
  int free_stretches;
  std::int32_t largest_free;
};

TEST(BlockAllocator, FirstFitAndCoalescing) {
  // In the first script 100 rounds to 104, so the freed hole is 104..208. The 50 takes 56 bytes of
  // it and leaves 48, too few for the 64 that 60 needs, which therefore goes to 312 and ends at
  // 376.
  const Script scripts[] = {
      {"first fit reuses a freed hole",
       {{'a', 100, 0}, {'a', 100, 104}, {'a', 100, 208}, {'f', 1}, {'a', 50, 104}, {'a', 60, 312}},
       2,
       49152 - 376},
      {"freeing the middle last joins both sides",
       {{'a', 8, 0}, {'a', 8, 8}, {'a', 8, 16}, {'f', 0}, {'f', 2}, {'f', 1}, {'a', 49152, 0}},
       0,
       0},
      {"joins the left neighbour",
       {{'a', 16, 0}, {'a', 16, 16}, {'a', 16, 32}, {'f', 0}, {'f', 1}, {'a', 32, 0}},
       1,
       49152 - 48},
      {"joins the right neighbour",
       {{'a', 16, 0}, {'a', 16, 16}, {'a', 16, 32}, {'f', 2}, {'f', 1}, {'a', 49152 - 16, 16}},
       0,
       0},
      {"no stretch large enough",
       {{'a', 20000, 0}, {'a', 20000, 20000}, {'a', 9153, -1}, {'a', 9152, 40000}},
       0,
       0},
  };
  for (const Script& script : scripts) {
    BlockAllocator a;
    std::vector<BlockAllocator::Stretch> handed_out;
    for (const Op& op : script.ops) {
      if (op.what == 'f') {
        // The index counts granted allocations only, since a refusal is never pushed; at() throws
        // on a script that frees one not yet made.
        a.release(handed_out.at(static_cast<std::size_t>(op.arg)));
        continue;
      }
      const auto s = a.allocate(op.arg);
      if (op.expect < 0) {
        EXPECT_FALSE(s.has_value()) << script.name << ": allocate " << op.arg;
        continue;
      }
      ASSERT_TRUE(s.has_value()) << script.name << ": allocate " << op.arg;
      EXPECT_EQ(s->offset, op.expect) << script.name << ": allocate " << op.arg;
      handed_out.push_back(*s);
    }
    EXPECT_EQ(a.free_stretch_count(), script.free_stretches) << script.name;
    EXPECT_EQ(a.largest_free(), script.largest_free) << script.name;
  }
}

// Open/close cycles in any order never lose a byte, and at most one stretch
// per job block is out at a time.
TEST(BlockAllocator, CyclesInAnyOrderLeaveTheAreaWhole) {
  std::mt19937 random(512);
  // 700 rounds to 704 and 64 * 704 is 45056, so no draw can fail for lack of room. At least 4096
  // bytes stay free, which means the 65th request below is refused for the count and not for
  // space.
  std::uniform_int_distribution<std::int32_t> size(1, 700);
  BlockAllocator a;
  for (int cycle = 0; cycle < 500; ++cycle) {
    std::vector<BlockAllocator::Stretch> out;
    for (int i = 0; i < 64; ++i) {
      const auto s = a.allocate(size(random));
      ASSERT_TRUE(s.has_value()) << "cycle " << cycle << " block " << i;
      EXPECT_EQ(s->offset % 8, 0) << "cycle " << cycle;
      for (const auto& other : out)
        ASSERT_TRUE(s->offset + s->size <= other.offset || other.offset + other.size <= s->offset)
            << "cycle " << cycle << ": overlapping stretches";
      out.push_back(*s);
    }
    EXPECT_FALSE(a.allocate(8).has_value()) << "a 65th stretch, cycle " << cycle;
    std::shuffle(out.begin(), out.end(), random);
    for (const auto& s : out) a.release(s);
    ASSERT_EQ(a.free_bytes(), 49152) << "cycle " << cycle;
    ASSERT_EQ(a.free_stretch_count(), 1) << "cycle " << cycle;
  }
}

}  // namespace
