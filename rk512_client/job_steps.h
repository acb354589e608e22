// The steps and functions of a client job, shared by the transfers that
// start a job and the status query that follows it: the numbers stored in
// an entry's schritt and funktion, the checks of an entry before a step,
// the record of a job handed over, and the steps of reading the words back
// under the lock.
#pragma once

#include <cstdint>

#include "client_internal.h"
#include "data_address.h"

namespace rk512::client {

// An entry's funktion: the kind of job last started on it, by its number.
enum Funktion : std::uint8_t {
  kNoFunction = 0,
  kFetchJob = static_cast<std::uint8_t>(JobKind::kFetch),
  kWriteJob = static_cast<std::uint8_t>(JobKind::kWrite),
  kPollJob = static_cast<std::uint8_t>(JobKind::kPoll),
};
static_assert(kFetchJob == 1 && kWriteJob == 2 && kPollJob == 3);

constexpr Funktion funktion_of(JobKind kind) {
  return static_cast<Funktion>(kind);
}

// The steps of a transfer, and an entry's schritt. Steps 0 to 2 lead up to
// the hand-over; each request says what its own do. From step 3 on the
// numbers mean the same in the blocking fetch and in the status query.
enum Schritt : std::int16_t {
  kNoJob = -1,           // an entry with no job running
  kWaitFreeBlock = 0,    // wait until no job is pending and the server's flag is clear
  kCheckServerFlag = 1,  // the server's flag against the own one
  kPost = 2,             // post the request (a write and a poll copy the words first)
  kResultAwaited = 3,    // handed over: the server's result byte is awaited
  kTakeForReading = 4,   // the words are there: the own flag up while the server's is down
  kCheckBeforeCopy = 5,  // the server's flag once more, then the copy
  kCopyAndRelease = 6,   // copy, look again, release; the status query never stores it
};

// ---- the entry and its block ------------------------------------------------

// The block is still this process's: the server has not handed it to
// another client, nor wiped it in a restart. The owner first; auftr_art is
// read only for a block that is still ours by its owner.
inline bool block_ours(shm::BlockView block, std::int32_t pid) {
  return look(block.owner_pid()) == pid && look(block.auftr_art()) != shm::kNotAllocated;
}

// Where a transfer and the status query part in their checks: a transfer
// reports a shutdown before a bad block index, the query the index first.
enum class EntryOrder { kShutdownFirst, kIndexFirst };

// An entry's block as a job step may use it, or the code that refuses it.
struct CheckedEntry {
  int code;  // RK512_OK: segment and block are the entry's
  shm::SegmentView segment{nullptr};
  shm::BlockView block{nullptr};
};

// The checks of an entry before a job step: the record attached and the
// entry open (-14), the server not shutting down (-100) and the block index
// in range (-12) in the caller's order, the block still ours (-13).
inline CheckedEntry check_entry(const rk512_cstruct& record, const rk512_cauftr& entry,
                                EntryOrder order) {
  const std::int16_t block_index = entry.shm_auftr_nr;
  // Testing open first keeps a detached or never attached segment untouched.
  if (record.open != 1 || block_index < 0) return {RK512_JOB_NOT_OPEN};
  const bool index_too_large = block_index >= shm::kBlockCount;
  if (order == EntryOrder::kIndexFirst && index_too_large) return {RK512_BAD_BLOCK};
  const shm::SegmentView segment(record.shm_ptr);
  if (shutting_down(segment)) return {RK512_SHUTDOWN};
  if (index_too_large) return {RK512_BAD_BLOCK};
  const shm::BlockView block = segment.block(block_index);
  if (!block_ours(block, record.pid)) return {RK512_BLOCK_LOST};
  return {RK512_OK, segment, block};
}

// ---- the record of a job ------------------------------------------------------

// The caller's buffer and the words it asked for, which bound every later
// copy into it.
inline void name_buffer(rk512_cauftr& entry, std::uint16_t* dst, std::int32_t words) {
  entry.dst = dst;
  entry.dwanz_requested = words;
}

// The record of a job handed over, as the status query takes it up. A
// write has no words to deliver and no timeout to follow there: its entry
// keeps the buffer and timeout flag it held.
inline void record_started_job(rk512_cauftr& entry, Funktion funktion, std::uint16_t* dst,
                               std::int32_t words, bool timeout_on) {
  entry.funktion = funktion;
  entry.schritt = kResultAwaited;
  if (funktion == kWriteJob) return;
  name_buffer(entry, dst, words);
  entry.timeout_on = timeout_on ? 1 : 0;
}

// ---- reading the words back under the lock ----------------------------------
// Steps 4 to 6, the same for the blocking fetch and the status query. The
// blocking fetch runs one step a pass, naps where the server holds its flag
// and looks at the block between the passes; the query runs the steps
// within one call, without a nap, and goes on at the next query where the
// server holds its flag.

// Step 4: with the server's flag down the own goes up (true); with it up
// the own goes down (false), and the step is tried again.
inline bool take_for_reading(shm::BlockView block) {
  if (look(block.server_lock()) != 0) {
    put(block.client_lock(), 0);
    return false;
  }
  put(block.client_lock(), 1);
  return true;
}

// Step 5, and the look after the copy: true while the server's flag stays
// down. Up, the own goes down (false) and reading starts again at step 4.
inline bool server_still_clear(shm::BlockView block) {
  if (look(block.server_lock()) == 0) return true;
  put(block.client_lock(), 0);
  return false;
}

// What a step of the reading back left.
enum class ReadBack {
  kWait,  // the server holds its flag, the own is down: step 4 at the next try
  kNext,  // the next step is due, under the own flag
  kEnd,   // the copy was refused or the words are delivered: the job has ended
};

// The server took the block back during the reading: from step 4 again.
inline ReadBack read_again(std::int16_t& step) {
  step = kTakeForReading;
  return ReadBack::kWait;
}

// One step of the reading back from `step` (4, 5 or 6), which moves on with
// it. Reader:
//   bool copy()           step 6: the words to the caller; false: refused,
//                         the own flag down and the job ended
//   bool look_after_copy  the server's flag once more after the copy: up,
//                         the copy does not count
//   void release()        step 6 once the words count: the own flag down
template <typename Reader>
ReadBack read_back_step(Reader& reader, shm::BlockView block, std::int16_t& step) {
  switch (step) {
    case kTakeForReading:
      if (!take_for_reading(block)) return ReadBack::kWait;
      step = kCheckBeforeCopy;
      return ReadBack::kNext;
    case kCheckBeforeCopy:
      if (!server_still_clear(block)) return read_again(step);
      step = kCopyAndRelease;
      return ReadBack::kNext;
    default:  // kCopyAndRelease
      if (!reader.copy()) return ReadBack::kEnd;
      // A copy during which the server raised its flag does not count: all
      // words are copied again.
      if (reader.look_after_copy && !server_still_clear(block)) return read_again(step);
      reader.release();
      return ReadBack::kEnd;
  }
}

}  // namespace rk512::client
