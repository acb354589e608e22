// The server's reading of what clients write into the segment. Any attached
// process can write any byte of the header and of the job blocks, so the
// server must never let those bytes steer a write outside the segment or
// outside the buffer its own record gives a block.
//
// The first input byte chooses the part under test:
//   even: the job engine. The next bytes are copied over the header link
//         fields and the first five job blocks (four of them owned); then
//         every 4 bytes poke one of those bytes and step the engine once.
//   odd:  the link exchange. The next byte sets max_blocks; then every 9
//         bytes write link fields as a client (or a hostile process) would
//         and step the link service once.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "block_pool.h"
#include "block_table.h"
#include "controller.h"
#include "fuzz_check.h"
#include "job_engine.h"
#include "link_service.h"
#include "request_rules.h"
#include "rk512_shm_layout.h"
#include "server_log.h"

namespace {

namespace shm = rk512::shm;
using rk512::DataAddress;
using rk512::server::BlockPool;
using rk512::server::BlockRecord;
using rk512::server::BlockTable;
using rk512::server::Controller;
using rk512::server::ControllerStatus;
using rk512::server::GivenUp;
using rk512::server::JobEngine;
using rk512::server::LinkService;
using rk512::server::Logger;
using Clock = JobEngine::Clock;
using std::chrono::milliseconds;

constexpr unsigned char kGuard = 0xA5;
constexpr std::int32_t kLargestBuffer = 4096;

// Reads a little-endian value of the input, zero past its end.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::size_t left() const { return size_ - pos_; }
  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(byte() | byte() << 8); }
  std::int32_t i32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t{byte()} << (8 * i);
    return static_cast<std::int32_t>(v);
  }
  // Copies up to n bytes into dst; returns the count.
  std::size_t take(unsigned char* dst, std::size_t n) {
    const std::size_t count = std::min(n, left());
    std::memcpy(dst, data_ + pos_, count);
    pos_ += count;
    return count;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// Answers at once; checks that every request it is handed is one the line
// could carry, and fills fetched words with a pattern unlike the guard.
class CheckingController : public Controller {
 public:
  ControllerStatus fetch(const DataAddress& a, std::uint16_t* words, const GivenUp&) override {
    check(a);
    for (int i = 0; i < a.dwanz; ++i) words[i] = static_cast<std::uint16_t>(0x1200 + i);
    return finish(a);
  }
  ControllerStatus write(const DataAddress& a, const std::uint16_t* words,
                         const GivenUp&) override {
    check(a);
    unsigned sum = 0;
    for (int i = 0; i < a.dwanz; ++i) sum += words[i];  // every word is read
    sink_.fetch_add(sum);
    return finish(a);
  }
  void cancel() override {}  // every job ends at once already
  bool idle() const { return started_.load() == done_.load(); }
  int done() const { return done_.load(); }

 private:
  void check(const DataAddress& a) {
    started_.fetch_add(1);
    FUZZ_REQUIRE(rk512::request::check_address(a.dwtyp, a.dbnr, a.dwnr, a.dwanz) ==
                     rk512::request::AddressFault::kNone,
                 "dwtyp %d dbnr %u dwnr %d dwanz %d", a.dwtyp, a.dbnr, a.dwnr, a.dwanz);
    FUZZ_REQUIRE(2 * a.dwanz <= kLargestBuffer, "dwanz %d beyond every buffer", a.dwanz);
  }
  // Some jobs fail, so that both outcomes reach the blocks.
  ControllerStatus finish(const DataAddress& a) {
    ControllerStatus status;
    if (a.kmbit == 7) status.stat512 = 0x14;
    done_.fetch_add(1);
    return status;
  }
  std::atomic<int> started_{0};
  std::atomic<int> done_{0};
  std::atomic<unsigned> sink_{0};
};

struct Segment {
  alignas(64) std::array<unsigned char, shm::kSegmentSize> bytes{};

  Segment() {
    std::memset(bytes.data() + shm::kDataOffset, kGuard, shm::kDataSize);
    for (int i = 0; i < shm::kBlockCount; ++i)
      view().block(i).auftr_art().store(shm::kNotAllocated);
  }
  shm::SegmentView view() { return shm::SegmentView(bytes.data()); }
};

std::size_t block_start(int index) {
  return shm::kBlocksOffset + static_cast<std::size_t>(index) * shm::kBlockSize;
}

// ---- the job engine ---------------------------------------------------------

constexpr int kOwnedBlocks = 4;
constexpr int kCopiedBlocks = 5;  // the owned ones and one that is not
constexpr std::size_t kCopied =
    shm::kBlocksOffset - shm::kLinkReqPid + kCopiedBlocks * shm::kBlockSize;
constexpr int kMaxPokes = 64;

// Buffers with guarded gaps between them; the largest holds 2048 words.
constexpr std::array<BlockRecord, kOwnedBlocks> kOwned = {{
    {true, 1, 0, 16, 1},
    {true, 1, 64, 512, 1},
    {true, 1, 1024, kLargestBuffer, 1},
    {true, 1, 8192, 2048, 1},
}};

// The bytes a pass may change in an owned block: what the server writes.
bool server_writes(std::size_t field) {
  return field == shm::blk::kAuftrArt || field == shm::blk::kServerLock ||
         field == shm::blk::kAuftrStat || field == shm::blk::kStat3964 ||
         field == shm::blk::kStat512;
}

// The worker runs the controller: let it finish what this pass queued, so
// that the next pass sees the result (bounded; a slow run only loses reach).
void settle(const JobEngine& engine, const CheckingController& controller) {
  if (!engine.busy()) return;
  int last = -1;
  for (int i = 0; i < 200; ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(20));
    const int done = controller.done();
    if (controller.idle() && done == last) return;
    last = done;
  }
}

// Bytes [from, to) of the segment are the same in both copies.
void require_unchanged(const Segment& before, const Segment& after, std::size_t from,
                       std::size_t to) {
  if (std::memcmp(before.bytes.data() + from, after.bytes.data() + from, to - from) == 0) return;
  std::size_t off = from;
  while (before.bytes[off] == after.bytes[off]) ++off;
  FUZZ_REQUIRE(false, "segment byte %zu changed from 0x%02X to 0x%02X", off, before.bytes[off],
               after.bytes[off]);
}

void check_engine_pass(const Segment& before, const Segment& after) {
  // Nothing outside the owned blocks and their buffers (kOwned is sorted),
  // but the wake word, which the worker rings when a job has finished.
  require_unchanged(before, after, 0, shm::wake::kWord);
  require_unchanged(before, after, shm::wake::kWord + 4, block_start(0));
  require_unchanged(before, after, block_start(kOwnedBlocks), shm::kDataOffset);
  std::size_t gap = shm::kDataOffset;
  for (const BlockRecord& r : kOwned) {
    require_unchanged(before, after, gap,
                      shm::kDataOffset + static_cast<std::size_t>(r.data_offset));
    gap = shm::kDataOffset + static_cast<std::size_t>(r.data_offset + r.data_size);
  }
  require_unchanged(before, after, gap, shm::kSegmentSize);
  for (int i = 0; i < kOwnedBlocks; ++i)
    for (std::size_t field = 0; field < shm::kBlockSize; ++field) {
      const std::size_t off = block_start(i) + field;
      FUZZ_REQUIRE(before.bytes[off] == after.bytes[off] || server_writes(field),
                   "block %d field %zu changed", i, field);
    }
  for (int i = 0; i < kOwnedBlocks; ++i) {
    const std::size_t start = block_start(i);
    const unsigned char lock = after.bytes[start + shm::blk::kServerLock];
    if (lock != before.bytes[start + shm::blk::kServerLock])
      FUZZ_REQUIRE(lock == 0, "block %d server_lock left at %u", i, lock);
    const unsigned char art = after.bytes[start + shm::blk::kAuftrArt];
    if (art != before.bytes[start + shm::blk::kAuftrArt])
      FUZZ_REQUIRE(art == shm::kIdle, "block %d auftr_art set to %u", i, art);
    const auto stat = static_cast<std::int8_t>(after.bytes[start + shm::blk::kAuftrStat]);
    if (stat != static_cast<std::int8_t>(before.bytes[start + shm::blk::kAuftrStat]))
      FUZZ_REQUIRE(stat != 0 && stat >= -3 && stat <= 3, "block %d auftr_stat set to %d", i, stat);
  }
}

void run_engine(Input& in) {
  auto segment = std::make_unique<Segment>();
  BlockTable table{};
  for (int i = 0; i < kOwnedBlocks; ++i) {
    const BlockRecord& r = kOwned[static_cast<std::size_t>(i)];
    table[static_cast<std::size_t>(i)] = r;
    const shm::BlockView b = segment->view().block(i);
    b.owner_pid().store(r.owner);
    b.data_offset().store(r.data_offset);
    b.data_size().store(r.data_size);
    b.auftr_art().store(shm::kIdle);
  }
  in.take(segment->bytes.data() + shm::kLinkReqPid, kCopied);

  Logger log(false);
  CheckingController controller;
  auto before = std::make_unique<Segment>();
  JobEngine engine(segment->view(), table, controller, log);
  Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);

  const auto pass = [&] {
    before->bytes = segment->bytes;
    engine.step(now);
    settle(engine, controller);
    check_engine_pass(*before, *segment);
  };
  // The first passes take the requests up and deliver them.
  for (int i = 0; i < 3; ++i) pass();
  for (int poke = 0; poke < kMaxPokes && in.left() > 0; ++poke) {
    const std::size_t where = shm::kLinkReqPid + in.u16() % kCopied;
    segment->bytes[where] = in.byte();
    now += milliseconds(4 * in.byte());
    pass();
  }
}

// ---- the link exchange -----------------------------------------------------

constexpr std::size_t kOpSize = 9;
constexpr int kMaxOps = 64;
constexpr pid_t kDeadPid = 0x3FFFFFF0;  // above every pid_max

enum OpFlag : std::uint8_t {
  kSetClaim = 1,      // link_req_pid
  kSetRequest = 2,    // link_req
  kSetBufsize = 4,    // link_bufsize
  kSetTimeout = 8,    // link_timeout
  kClobber = 16,      // one header link byte, any of them
  kRemoveBlock = 32,  // the server removes an owned block, as on a removal request
};

pid_t chosen_pid(std::uint8_t selector) {
  switch (selector % 4) {
    case 0:
      return 0;
    case 1:
      return getpid();
    case 2:
      return kDeadPid;
    default:
      return getppid();
  }
}

void check_link_pass(const Segment& segment, const Segment& first, const BlockPool& pool,
                     int max_blocks, std::vector<bool>& ever_owned) {
  const BlockTable& table = pool.table();
  int owned = 0;
  for (int i = 0; i < shm::kBlockCount; ++i) {
    const BlockRecord& r = table[static_cast<std::size_t>(i)];
    const shm::BlockView b =
        shm::SegmentView(const_cast<unsigned char*>(segment.bytes.data())).block(i);
    FUZZ_REQUIRE(b.server_lock().load() == 0, "block %d server_lock %u", i, b.server_lock().load());
    if (!r.owned) {
      FUZZ_REQUIRE(b.auftr_art().load() == shm::kNotAllocated, "free block %d auftr_art %u", i,
                   b.auftr_art().load());
      continue;
    }
    ++owned;
    FUZZ_REQUIRE(r.data_size > 0 && r.data_offset % 8 == 0 &&
                     shm::buffer_inside_data_area(r.data_offset, r.data_size),
                 "block %d buffer %d+%d", i, r.data_offset, r.data_size);
    FUZZ_REQUIRE(b.data_offset().load() == r.data_offset && b.data_size().load() == r.data_size,
                 "block %d segment copy %d+%d of %d+%d", i, b.data_offset().load(),
                 b.data_size().load(), r.data_offset, r.data_size);
    FUZZ_REQUIRE(b.auftr_art().load() == shm::kIdle, "granted block %d auftr_art %u", i,
                 b.auftr_art().load());
    for (int j = 0; j < i; ++j) {
      const BlockRecord& o = table[static_cast<std::size_t>(j)];
      FUZZ_REQUIRE(!o.owned || o.data_offset + o.data_size <= r.data_offset ||
                       r.data_offset + r.data_size <= o.data_offset,
                   "buffers of blocks %d and %d overlap", j, i);
    }
    for (std::int32_t k = 0; k < r.data_size; ++k)
      ever_owned[static_cast<std::size_t>(r.data_offset + k)] = true;
  }
  FUZZ_REQUIRE(owned == pool.owned_count() && owned <= max_blocks, "%d owned, counted %d, max %d",
               owned, pool.owned_count(), max_blocks);
  FUZZ_REQUIRE(std::memcmp(segment.bytes.data(), first.bytes.data(), shm::kServerPrivateSize) == 0,
               "server private bytes changed");
}

// A stray write stays: looked for once, after the last pass.
void check_guard(const Segment& segment, const std::vector<bool>& ever_owned) {
  for (std::size_t k = 0; k < static_cast<std::size_t>(shm::kDataSize); ++k)
    if (!ever_owned[k])
      FUZZ_REQUIRE(segment.bytes[shm::kDataOffset + k] == kGuard, "data byte %zu written", k);
}

void run_link(Input& in) {
  const int max_blocks = 1 + in.byte() % shm::kBlockCount;
  auto segment = std::make_unique<Segment>();
  const auto first = std::make_unique<Segment>();
  std::vector<bool> ever_owned(shm::kDataSize, false);
  Logger log(false);
  BlockPool pool(segment->view());
  const BlockTable& table = pool.table();
  LinkService link(segment->view(), pool, log, max_blocks);
  const shm::SegmentView view = segment->view();
  Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);

  for (int op = 0; op < kMaxOps && in.left() >= kOpSize; ++op) {
    const std::uint8_t flags = in.byte();
    const std::uint8_t selector = in.byte();
    const std::uint8_t value = in.byte();
    const std::int32_t number = in.i32();
    const auto timeout = static_cast<std::int8_t>(in.byte());
    const std::uint8_t advance = in.byte();

    if (flags & kSetClaim) view.link_req_pid().store(chosen_pid(selector));
    if (flags & kSetRequest) view.link_req().store(value);
    if (flags & kSetBufsize) view.link_bufsize().store(number);
    if (flags & kSetTimeout) view.link_timeout().store(timeout);
    if (flags & kClobber)
      segment->bytes[shm::kLinkReqPid + selector % (shm::kBlocksOffset - shm::kLinkReqPid)] = value;
    if (flags & kRemoveBlock) {
      const int index = static_cast<int>(static_cast<std::uint32_t>(number) % shm::kBlockCount);
      if (table[static_cast<std::size_t>(index)].owned) pool.release(index);
    }
    now += milliseconds(50 * advance);
    link.step(now);
    check_link_pass(*segment, *first, pool, max_blocks, ever_owned);
  }
  check_guard(*segment, ever_owned);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  if (in.byte() % 2 == 0)
    run_engine(in);
  else
    run_link(in);
  return 0;
}
