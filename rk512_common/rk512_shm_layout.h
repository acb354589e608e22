// Layout of the segment shared by rk512_server and its clients.
//
// This header is the contract between two separately built programs. Every
// offset, width and value below is part of the format: none of them ever
// changes and no value is ever reused for another meaning. It holds no state
// of either side.
//
// Every access to the segment is one whole load or store of the field's width
// through std::atomic_ref, made afresh at every look. The default order is
// sequentially consistent, which gives the two-flag handshake on the lock
// bytes the full fence it needs between raising one's own flag and reading
// the other's.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "data_address.h"

namespace rk512::shm {

// ---- key ------------------------------------------------------------------
// The segment's System V key is ftok(key path, kKeyProjectId), on both sides.
inline constexpr int kKeyProjectId = 'A';

// ---- sizes --------------------------------------------------------------
inline constexpr std::int32_t kSegmentSize = 57500;
inline constexpr int kBlockCount = 64;
inline constexpr std::int32_t kDataSize = 49152;

inline constexpr std::size_t kServerPrivateSize = 516;  // bytes 0..515
inline constexpr std::size_t kBlocksOffset = 540;
inline constexpr std::size_t kBlockSize = 120;
inline constexpr std::size_t kDataOffset = 8348;

static_assert(kBlocksOffset + kBlockCount * kBlockSize == 8220);
static_assert(8220 + 128 == kDataOffset);
static_assert(kDataOffset + kDataSize == kSegmentSize);

// ---- header link fields (segment offsets) -------------------------------
inline constexpr std::size_t kLinkReqPid = 516;   // int32, client
inline constexpr std::size_t kLinkPid = 520;      // int32, server
inline constexpr std::size_t kLinkReq = 524;      // uint8, client
inline constexpr std::size_t kServerStat = 525;   // int8, server
inline constexpr std::size_t kLinkAuftrNr = 526;  // int8, server
inline constexpr std::size_t kLinkBufsize = 528;  // int32, client
inline constexpr std::size_t kLinkTimeout = 532;  // int32, client

// ---- job block fields (offsets inside a block) --------------------------
namespace blk {
inline constexpr std::size_t kAuftrArt = 0;     // uint8, both
inline constexpr std::size_t kServerLock = 1;   // uint8, server
inline constexpr std::size_t kClientLock = 2;   // uint8, client
inline constexpr std::size_t kAuftrStat = 3;    // int8, both
inline constexpr std::size_t kDwtyp = 6;        // uint8, client
inline constexpr std::size_t kDbnr = 8;         // uint16, client
inline constexpr std::size_t kDwnr = 12;        // int32, client
inline constexpr std::size_t kDwanz = 16;       // int32, client
inline constexpr std::size_t kKmbyte = 20;      // uint8, client
inline constexpr std::size_t kKmbit = 21;       // uint8, client
inline constexpr std::size_t kCpuNr = 22;       // uint8, client
inline constexpr std::size_t kRaster = 40;      // int32, client
inline constexpr std::size_t kDataOffset = 44;  // int32, server
inline constexpr std::size_t kDataSize = 48;    // int32, server
inline constexpr std::size_t kStat3964 = 52;    // uint8, server
inline constexpr std::size_t kStat512 = 53;     // uint8, server
inline constexpr std::size_t kOwnerPid = 96;    // int32, server

static_assert(kDbnr % 2 == 0 && kDwnr % 4 == 0 && kDwanz % 4 == 0);
static_assert(kRaster % 4 == 0 && kDataOffset % 4 == 0 && kDataSize % 4 == 0);
static_assert(kOwnerPid % 4 == 0 && kOwnerPid + 4 <= kBlockSize);
static_assert(kBlockSize % 8 == 0 && kBlocksOffset % 4 == 0);
}  // namespace blk

static_assert(kLinkReqPid % 4 == 0 && kLinkPid % 4 == 0);
static_assert(kLinkBufsize % 4 == 0 && kLinkTimeout % 4 == 0);

// ---- the server's part (segment offsets 0..515) -------------------------
// Clients touch only its wake fields (below). Its record tells a starting server its own live or
// dead predecessor from a foreign segment.
inline constexpr std::size_t kRecordMagic = 0;                  // uint32, server
inline constexpr std::size_t kRecordServerPid = 4;              // int32, server
inline constexpr std::uint32_t kRecordMagicValue = 0x32313552;  // "R512" in memory

// Its status, published for monitoring tools. Every field is a uint32: wider
// atomics are not lock-free on every target, and a 32-bit load is a plain
// load, which a read-only attach allows. The server writes the whole set
// under a sequence counter (odd while it writes); a reader takes a set only
// when the counter was even and unchanged around its reads of it.
namespace status {
inline constexpr std::size_t kSeq = 8;
// The set, each a uint32:
inline constexpr std::size_t kLayout = 12;             // kLayoutValue; 0: no status published
inline constexpr std::size_t kVersion = 16;            // major << 16 | minor << 8 | patch
inline constexpr std::size_t kStarted = 20;            // server start, s since 1970 UTC
inline constexpr std::size_t kController = 24;         // ControllerKind
inline constexpr std::size_t kLineState = 28;          // LineState
inline constexpr std::size_t kLineDownSince = 32;      // s since 1970 UTC; 0 while up
inline constexpr std::size_t kReopenAttempts = 36;     // since the line went down
inline constexpr std::size_t kFetchesDone = 40;        // fetches the controller carried out
inline constexpr std::size_t kWritesDone = 44;         // writes likewise
inline constexpr std::size_t kPollReadsDone = 48;      // poll reads likewise
inline constexpr std::size_t kFailedRefused = 52;      // requests the server's checks refused
inline constexpr std::size_t kFailedController = 56;   // jobs the controller refused (RK512 error)
inline constexpr std::size_t kFailedLineTimeout = 60;  // jobs lost to a line timeout (3964R 1, 12)
inline constexpr std::size_t kFailedLineError = 64;    // jobs lost to another line error
inline constexpr std::size_t kRetries = 68;            // repeated blocks on the line
inline constexpr std::size_t kNaks = 72;               // NAKs received
inline constexpr std::size_t kBccErrors = 76;          // received blocks with a wrong BCC
inline constexpr std::size_t kLateReactionsDropped = 80;  // reactions after their job ended
inline constexpr std::size_t kOwnTelegramsAnswered = 84;  // the controller's own jobs served
inline constexpr std::size_t kJitterLastUs = 88;          // poll read lateness, last, microseconds
inline constexpr std::size_t kJitterMeanUs = 92;          // likewise, mean since the start
inline constexpr std::size_t kJitterMaxUs = 96;           // likewise, largest since the start
// From layout 2 on:
inline constexpr std::size_t kBusyUsLow = 100;      // time the controller spent on jobs, us,
inline constexpr std::size_t kBusyUsHigh = 104;     //   a 64-bit count in two words (low, high)
inline constexpr std::size_t kLastErrorTime = 108;  // s since 1970 UTC; 0: no error yet
inline constexpr std::size_t kLastError = 112;      // LastErrorKind << 16 | stat3964 << 8 | stat512
// A USB serial adapter's latency timer, ms, as the line's last open found
// it; kUnused where the system exposes none, with a device server and with
// the simulation.
inline constexpr std::size_t kLatencyTimerMs = 116;
// From layout 3 on: the server's host blocks, the first kHostRows of them
// in a table of rows, in the order of the --host-blocks list.
inline constexpr std::size_t kHostBlockCount = 120;      // host blocks held, all of them
inline constexpr std::size_t kHostRefusedRequest = 124;  // 0x0C refusals, no host block named
inline constexpr std::size_t kHostTable = 128;           // kHostRows rows of kHostRowSize bytes
inline constexpr std::size_t kHostRows = 4;
inline constexpr std::size_t kHostRowSize = 32;
// A row's fields, offsets within the row; a row past kHostBlockCount is all 0.
inline constexpr std::size_t kHostId = 0;               // area ('D' or 'X') << 16 | DB number
inline constexpr std::size_t kHostSends = 4;            // the controller's SENDs carried out
inline constexpr std::size_t kHostFetches = 8;          // its FETCHes carried out
inline constexpr std::size_t kHostRefusedPastEnd = 12;  // refused with 0x0A: words past 2047
inline constexpr std::size_t kHostRefusedFlagSet = 16;  // refused with 0x32: the flag set
inline constexpr std::size_t kHostFlagsSet = 20;        // flags its telegrams set
inline constexpr std::size_t kHostLastTelegram = 24;    // s since 1970 UTC; 0: none yet
inline constexpr std::size_t kHostClientWrites = 28;    // the clients' writes to it
inline constexpr std::size_t kEnd = 256;                // the wake word follows

// The segment offset of field in row (0..kHostRows - 1).
constexpr std::size_t host_field(std::size_t row, std::size_t field) {
  return kHostTable + row * kHostRowSize + field;
}

static_assert(kSeq == kRecordServerPid + 4 && kSeq % 4 == 0);
static_assert(kLayout == kSeq + 4 && kVersion == kLayout + 4 && kStarted == kVersion + 4);
static_assert(kController == kStarted + 4 && kLineState == kController + 4);
static_assert(kLineDownSince == kLineState + 4 && kReopenAttempts == kLineDownSince + 4);
static_assert(kFetchesDone == kReopenAttempts + 4 && kWritesDone == kFetchesDone + 4);
static_assert(kPollReadsDone == kWritesDone + 4 && kFailedRefused == kPollReadsDone + 4);
static_assert(kFailedController == kFailedRefused + 4);
static_assert(kFailedLineTimeout == kFailedController + 4);
static_assert(kFailedLineError == kFailedLineTimeout + 4 && kRetries == kFailedLineError + 4);
static_assert(kNaks == kRetries + 4 && kBccErrors == kNaks + 4);
static_assert(kLateReactionsDropped == kBccErrors + 4);
static_assert(kOwnTelegramsAnswered == kLateReactionsDropped + 4);
static_assert(kJitterLastUs == kOwnTelegramsAnswered + 4 && kJitterMeanUs == kJitterLastUs + 4);
static_assert(kJitterMaxUs == kJitterMeanUs + 4 && kBusyUsLow == kJitterMaxUs + 4);
static_assert(kBusyUsHigh == kBusyUsLow + 4 && kLastErrorTime == kBusyUsHigh + 4);
static_assert(kLastError == kLastErrorTime + 4 && kLatencyTimerMs == kLastError + 4);
static_assert(kHostBlockCount == kLatencyTimerMs + 4);
static_assert(kHostRefusedRequest == kHostBlockCount + 4 && kHostTable == kHostRefusedRequest + 4);
static_assert(kHostId == 0 && kHostSends == kHostId + 4 && kHostFetches == kHostSends + 4);
static_assert(kHostRefusedPastEnd == kHostFetches + 4);
static_assert(kHostRefusedFlagSet == kHostRefusedPastEnd + 4);
static_assert(kHostFlagsSet == kHostRefusedFlagSet + 4);
static_assert(kHostLastTelegram == kHostFlagsSet + 4);
static_assert(kHostClientWrites == kHostLastTelegram + 4);
static_assert(kHostRowSize == kHostClientWrites + 4);
static_assert(kHostTable % 4 == 0 && kHostRowSize % 4 == 0);
static_assert(kEnd == kHostTable + kHostRows * kHostRowSize);
static_assert(kEnd <= kServerPrivateSize);

// 3: the fields up to kEnd. 2: those up to kLatencyTimerMs (a server
// before the host blocks' table). 1: those up to kJitterMaxUs only (a server
// before the busy time, the last error and the latency timer); a reader
// takes the later fields from layout 2 on, the host blocks from layout 3
// on, whatever the words there hold.
inline constexpr std::uint32_t kLayoutValue = 3;
inline constexpr std::uint32_t kLayoutWithLatencyTimer = 2;
inline constexpr std::uint32_t kLayoutWithHostBlocks = 3;
// A field the server cannot fill (the line's, with the simulated controller).
// Never a count: counters go from 0xFFFFFFFE back to 0.
inline constexpr std::uint32_t kUnused = 0xFFFFFFFFu;

enum ControllerKind : std::uint32_t {
  kSimulation = 1,
  kSerial = 2,
  kTcp = 3,  // a serial device server reached over TCP
};

enum LineState : std::uint32_t {
  kLineDown = 0,
  kLineUp = 1,
};

// What failed last (kLastError >> 16).
enum LastErrorKind : std::uint32_t {
  kNoError = 0,
  kFailedFetch = 1,
  kFailedWrite = 2,
  kFailedPollRead = 3,
  kRefusedRequest = 4,  // by the server's own checks: stat512 0x0C
};

inline constexpr std::size_t kWordCount = (kEnd - kLayout) / 4;
// The index of the field at offset in a StatusWords set.
constexpr std::size_t slot(std::size_t offset) {
  return (offset - kLayout) / 4;
}
}  // namespace status

// One status set, in the order of the offsets.
using StatusWords = std::array<std::uint32_t, status::kWordCount>;

// ---- wake fields (segment offsets 256..515, in the server's part) -------
// Waking the server. The two fields below are the only bytes of the
// server's part that the client library writes; a client that never writes
// them is served all the same, by the server's own looks. A client
// that publishes a request, a removal or a link step adds 1 to the wake word
// after the store, then wakes the futex on it (FUTEX_WAKE, shared across
// processes). The server reads the word before it looks at the segment and
// waits on the value it read (FUTEX_WAIT, until its next timer), so that a
// ring between its look and its wait ends the wait at once.
namespace wake {
inline constexpr std::size_t kWord = 256;  // uint32, clients add 1
// One int32 a block: the pid of the client that rings for its requests on
// that block, written by the client when it has read the grant, cleared by
// the server at every grant and release. The server counts a block's owner
// as ringing only while this names the pid it handed the block to.
inline constexpr std::size_t kRingPids = 260;
inline constexpr std::size_t kEnd = kRingPids + 4 * kBlockCount;

static_assert(kWord >= status::kEnd && kWord % 4 == 0 && kRingPids == kWord + 4);
static_assert(kEnd == kServerPrivateSize);
// The futex word and the marks: whole 32-bit accesses, the ring's add too.
static_assert(std::atomic_ref<std::uint32_t>::is_always_lock_free);
static_assert(std::atomic_ref<std::int32_t>::is_always_lock_free);
}  // namespace wake

// ---- values ---------------------------------------------------------------
// auftr_art: request code and state of a block.
enum AuftrArt : std::uint8_t {
  kIdle = 0,
  kFetch = 1,
  kFetchPrio = 21,
  kWrite = 2,
  kWritePrio = 22,
  kPoll = 3,
  kRemove = 90,
  kNotAllocated = 255,
};

// A kind's number is its request code without priority.
static_assert(kFetch == static_cast<std::uint8_t>(JobKind::kFetch) &&
              kWrite == static_cast<std::uint8_t>(JobKind::kWrite) &&
              kPoll == static_cast<std::uint8_t>(JobKind::kPoll));

// auftr_stat: result of the job, read signed.
enum AuftrStat : std::int8_t {
  kPending = 0,
  kFetchDone = 1,
  kWriteDone = 2,
  kPollData = 3,
  kFetchFailed = -1,
  kWriteFailed = -2,
  kPollFailed = -3,
};

// A kind's number is also its result code when done.
static_assert(kFetchDone == static_cast<std::int8_t>(JobKind::kFetch) &&
              kWriteDone == static_cast<std::int8_t>(JobKind::kWrite) &&
              kPollData == static_cast<std::int8_t>(JobKind::kPoll));

// server_stat: the server's link answer and state.
enum ServerStat : std::int8_t {
  kNoAnswer = 0,
  kGranted = 1,
  kRefusedNoBuffer = 13,
  kRefusedNoBlock = 14,
  kShutdown = -100,
};

// Refusal answers lie below this value; the client reports answer - 20.
inline constexpr int kRefusalBase = 20;

// ---- access -------------------------------------------------------------
// One field of the segment, read and written whole.
template <typename T>
class Field {
  static_assert(std::atomic_ref<T>::is_always_lock_free);

 public:
  explicit Field(unsigned char* p) : p_(p) {}

  T load(std::memory_order order = std::memory_order_seq_cst) const {
    return std::atomic_ref<T>(obj()).load(order);
  }
  void store(T value, std::memory_order order = std::memory_order_seq_cst) const {
    std::atomic_ref<T>(obj()).store(value, order);
  }
  // Only the server uses this, to clear a dead client's claim while a live
  // client may be claiming at the same moment.
  bool compare_exchange(T& expected, T desired) const {
    return std::atomic_ref<T>(obj()).compare_exchange_strong(expected, desired);
  }
  // The wake word alone: two clients that ring at the same moment must both
  // move it, or the server could sleep over the second ring.
  T fetch_add(T delta) const { return std::atomic_ref<T>(obj()).fetch_add(delta); }
  unsigned char* address() const { return p_; }

 private:
  T& obj() const { return *reinterpret_cast<T*>(p_); }
  unsigned char* p_;
};

// One job block of 120 bytes.
class BlockView {
 public:
  explicit BlockView(unsigned char* p) : p_(p) {}

  Field<std::uint8_t> auftr_art() const { return f<std::uint8_t>(blk::kAuftrArt); }
  Field<std::uint8_t> server_lock() const { return f<std::uint8_t>(blk::kServerLock); }
  Field<std::uint8_t> client_lock() const { return f<std::uint8_t>(blk::kClientLock); }
  Field<std::int8_t> auftr_stat() const { return f<std::int8_t>(blk::kAuftrStat); }
  Field<std::uint8_t> dwtyp() const { return f<std::uint8_t>(blk::kDwtyp); }
  Field<std::uint16_t> dbnr() const { return f<std::uint16_t>(blk::kDbnr); }
  Field<std::int32_t> dwnr() const { return f<std::int32_t>(blk::kDwnr); }
  Field<std::int32_t> dwanz() const { return f<std::int32_t>(blk::kDwanz); }
  Field<std::uint8_t> kmbyte() const { return f<std::uint8_t>(blk::kKmbyte); }
  Field<std::uint8_t> kmbit() const { return f<std::uint8_t>(blk::kKmbit); }
  Field<std::uint8_t> cpu_nr() const { return f<std::uint8_t>(blk::kCpuNr); }
  Field<std::int32_t> raster() const { return f<std::int32_t>(blk::kRaster); }
  Field<std::int32_t> data_offset() const { return f<std::int32_t>(blk::kDataOffset); }
  Field<std::int32_t> data_size() const { return f<std::int32_t>(blk::kDataSize); }
  Field<std::uint8_t> stat3964() const { return f<std::uint8_t>(blk::kStat3964); }
  Field<std::uint8_t> stat512() const { return f<std::uint8_t>(blk::kStat512); }
  Field<std::int32_t> owner_pid() const { return f<std::int32_t>(blk::kOwnerPid); }

  // The request's data address, dwtyp to cpu_nr: each field one whole load,
  // in the order of their offsets.
  DataAddress read_address() const {
    DataAddress a;
    a.dwtyp = static_cast<char>(dwtyp().load());
    a.dbnr = dbnr().load();
    a.dwnr = dwnr().load();
    a.dwanz = dwanz().load();
    a.kmbyte = kmbyte().load();
    a.kmbit = kmbit().load();
    a.cpu_nr = cpu_nr().load();
    return a;
  }
  // Stores the data address in the same order, each field with its own
  // width through store(field, value), which makes one whole store of it.
  template <typename Store>
  void write_address(const DataAddress& a, Store&& store) const {
    store(dwtyp(), static_cast<std::uint8_t>(a.dwtyp));
    store(dbnr(), a.dbnr);
    store(dwnr(), a.dwnr);
    store(dwanz(), a.dwanz);
    store(kmbyte(), a.kmbyte);
    store(kmbit(), a.kmbit);
    store(cpu_nr(), a.cpu_nr);
  }

  unsigned char* address() const { return p_; }

 private:
  template <typename T>
  Field<T> f(std::size_t off) const {
    return Field<T>(p_ + off);
  }
  unsigned char* p_;
};

// The whole segment, seen from its attach address.
class SegmentView {
 public:
  explicit SegmentView(unsigned char* base) : base_(base) {}

  Field<std::int32_t> link_req_pid() const { return f<std::int32_t>(kLinkReqPid); }
  Field<std::int32_t> link_pid() const { return f<std::int32_t>(kLinkPid); }
  Field<std::uint8_t> link_req() const { return f<std::uint8_t>(kLinkReq); }
  Field<std::int8_t> server_stat() const { return f<std::int8_t>(kServerStat); }
  Field<std::int8_t> link_auftr_nr() const { return f<std::int8_t>(kLinkAuftrNr); }
  Field<std::int32_t> link_bufsize() const { return f<std::int32_t>(kLinkBufsize); }
  Field<std::int32_t> link_timeout() const { return f<std::int32_t>(kLinkTimeout); }
  Field<std::uint32_t> wake_word() const { return f<std::uint32_t>(wake::kWord); }
  // index must lie in 0 .. kBlockCount-1, as for block().
  Field<std::int32_t> ring_pid(int index) const {
    return f<std::int32_t>(wake::kRingPids + 4 * static_cast<std::size_t>(index));
  }

  // index must lie in 0 .. kBlockCount-1; callers check before they ask.
  BlockView block(int index) const {
    return BlockView(base_ + kBlocksOffset + static_cast<std::size_t>(index) * kBlockSize);
  }
  unsigned char* data_area() const { return base_ + kDataOffset; }
  unsigned char* base() const { return base_; }

 private:
  template <typename T>
  Field<T> f(std::size_t off) const {
    return Field<T>(base_ + off);
  }
  unsigned char* base_;
};

// ---- status -------------------------------------------------------------
// Every access is sequentially consistent, which orders the counter's stores
// and loads around those of the set without further fences.

// Writes one whole set; the caller lets one writer at a time in.
inline void publish_status(const SegmentView& segment, const StatusWords& words) {
  const Field<std::uint32_t> seq(segment.base() + status::kSeq);
  std::uint32_t odd = seq.load() + 1;
  if (odd % 2 == 0) ++odd;  // a writer that died mid-set left it odd
  seq.store(odd);
  for (std::size_t i = 0; i < words.size(); ++i)
    Field<std::uint32_t>(segment.base() + status::kLayout + 4 * i).store(words[i]);
  seq.store(odd + 1);
}

// One attempt at reading a set: false when a write was under way or came
// in between, and *words is then no set at all.
inline bool try_read_status(const SegmentView& segment, StatusWords* words) {
  const Field<std::uint32_t> seq(segment.base() + status::kSeq);
  const std::uint32_t before = seq.load();
  if (before % 2 != 0) return false;
  for (std::size_t i = 0; i < words->size(); ++i)
    (*words)[i] = Field<std::uint32_t>(segment.base() + status::kLayout + 4 * i).load();
  return seq.load() == before;
}

// True when [offset, offset + size) lies inside the data area; computed in
// 64 bits so that no pair of 32-bit values can wrap into a pass.
constexpr bool buffer_inside_data_area(std::int64_t offset, std::int64_t size) {
  return offset >= 0 && size >= 0 && offset + size <= kDataSize;
}

// Copies between the data area and private memory, byte by byte, each byte a
// whole relaxed access. The fences keep the copy between the lock looks
// around it, so that the look after a copy really comes after it.
inline void copy_from_segment(void* dst, const unsigned char* src, std::size_t n) {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  auto* d = static_cast<unsigned char*>(dst);
  for (std::size_t i = 0; i < n; ++i)
    d[i] = std::atomic_ref<unsigned char>(const_cast<unsigned char&>(src[i]))
               .load(std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_seq_cst);
}
inline void copy_to_segment(unsigned char* dst, const void* src, std::size_t n) {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  const auto* s = static_cast<const unsigned char*>(src);
  for (std::size_t i = 0; i < n; ++i)
    std::atomic_ref<unsigned char>(dst[i]).store(s[i], std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_seq_cst);
}
// Writes n zero bytes, each a whole store, between the same fences.
inline void zero_segment_bytes(unsigned char* p, std::size_t n) {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  for (std::size_t i = 0; i < n; ++i)
    std::atomic_ref<unsigned char>(p[i]).store(0, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

}  // namespace rk512::shm
