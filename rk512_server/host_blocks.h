// The server's own data blocks ("host blocks"), held in its memory: the
// controller reads and writes them with its own SEND and FETCH telegrams,
// the clients through their ordinary fetch, write and poll jobs. Each spans
// data words 0 to 2047 and starts at zero (or as the durable store left it).
//
// Coordination flags, bytes 0 to 254 with bits 0 to 7 (byte 255 or a bit
// above 7: no flag), hand data sets over between the two sides:
// - a controller telegram that names a flag which is set is refused with
//   0x32 and moves nothing; otherwise it is carried out and sets the flag;
// - the host's side clears it: a client fetch (or a poll's data set) that
//   names a flag takes the words only once the flag is set, and clears it in
//   the same step; a client write that names a flag stores its words, then
//   clears the flag.
// So one SEND is taken by one client fetch, and a controller that FETCHes
// with a flag gets each value a client wrote once.
//
// With a store, every change of words or flags is durable before the call
// that made it returns success; a store that fails undoes the change.
//
// Thread safety: every call may come from any thread (the line's and the job
// engine's); one mutex guards the words, the flags and the counters, and is
// held across the durable store, so no call ever sees a change that is not
// yet durable. No call waits for anything else: a client job that waits for
// a flag gets kNotYet at once and tries again after a change (see changes()
// and on_change()). The module never reads a clock: the caller passes the
// wall time of a telegram in.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host_store.h"

namespace rk512::server {

// RK512 error numbers of the host blocks' refusals.
inline constexpr std::uint8_t kHostNotAccessible = 0x0A;  // words past 2047; a store that failed
inline constexpr std::uint8_t kHostRequestError = 0x0C;   // data type not D or X; no words
inline constexpr std::uint8_t kHostFlagSet = 0x32;        // the named flag is still set

// Each spans 4 KiB of memory and of the store's file, which every change
// rewrites whole.
inline constexpr std::size_t kMaxHostBlocks = 1024;

enum class HostOutcome : std::uint8_t {
  kDone,          // carried out (and durable); error 0
  kRefused,       // nothing moved; error holds the RK512 error number
  kStoreFailed,   // the durable store failed, the change was undone; error 0x0A
  kNotHostBlock,  // not one of ours: the caller answers as it did without host blocks
  kNotYet,        // a client fetch named a flag that is not set: nothing moved
};

struct HostResult {
  HostOutcome outcome = HostOutcome::kDone;
  std::uint8_t error = 0;  // RK512 error number; 0 for kDone, kNotHostBlock and kNotYet
  // changes() as the call saw it: after kNotYet, the call is worth repeating
  // once changes() has moved past this.
  std::uint64_t changes = 0;
  bool done() const { return outcome == HostOutcome::kDone; }
};

// The counters of one host block for a status view. Not kept in the store:
// they start at zero with the server.
struct HostBlockCounters {
  HostBlockId id;
  // The controller's telegrams to it.
  std::uint64_t sends = 0;             // SENDs carried out
  std::uint64_t fetches = 0;           // FETCHes carried out
  std::uint64_t refused_past_end = 0;  // 0x0A: words past 2047
  std::uint64_t refused_flag_set = 0;  // 0x32
  std::uint64_t flags_set = 0;         // flags its telegrams set
  // Zero (the epoch): no telegram yet. Refused telegrams count.
  std::chrono::system_clock::time_point last_telegram{};
  // The clients' jobs on it.
  std::uint64_t client_fetches = 0;  // words handed out, data sets included
  std::uint64_t client_writes = 0;
  std::uint64_t flags_cleared = 0;  // by client fetches and writes
  // Either side: changes undone because the store failed.
  std::uint64_t store_failures = 0;
};

struct HostStatusView {
  std::vector<HostBlockCounters> blocks;  // in the order of blocks()
  std::uint64_t refused_request = 0;      // 0x0C, either side, no block of ours named
  int flags_set_now = 0;                  // how many flags are set
};

// What open() found in the store.
struct HostOpenNote {
  bool store_found = false;               // false: no file yet, all zero
  std::vector<HostBlockId> not_in_store;  // configured blocks the file did not hold: zero
};

class HostBlocks {
 public:
  using WallTime = std::chrono::system_clock::time_point;

  // The host blocks of list (the syntax of --sim-blocks: D200-209,X5); with
  // store_path not empty, their words and flags as the store's file holds
  // them, kept there from now on. nullptr, with the reason in *error, when
  // the list cannot be read or names more than kMaxHostBlocks blocks, or
  // the file is refused or its directory cannot be written.
  static std::unique_ptr<HostBlocks> open(const std::string& list, const std::string& store_path,
                                          std::string* error, HostOpenNote* note = nullptr);

  const std::vector<HostBlockId>& blocks() const { return image_.blocks; }
  bool is_host_block(char area, std::uint16_t db) const { return index_of(area, db) >= 0; }

  // ---- the controller's side, one telegram (all of it) per call ----------
  // A SEND: the words go into the block from first word dw all at once, and
  // the flag (if named) is set. Refused, moving nothing: a data type other
  // than D or X or no words (0x0C), words past 2047 (0x0A), the flag set
  // (0x32).
  HostResult controller_send(char area, std::uint16_t db, int dw,
                             std::span<const std::uint16_t> words, std::uint8_t flag_byte,
                             std::uint8_t flag_bit, WallTime now);
  // A FETCH of words.size() words from dw: all of them copied at once into
  // words (only on kDone), and the flag (if named) set. Refused as a SEND.
  HostResult controller_fetch(char area, std::uint16_t db, int dw, std::span<std::uint16_t> words,
                              std::uint8_t flag_byte, std::uint8_t flag_bit, WallTime now);

  // The first telegram of a SEND that continuations complete: refused as
  // controller_send() would refuse the whole SEND (and counted so), nothing
  // moved, no flag set; kDone: it may go ahead.
  HostResult controller_check(char area, std::uint16_t db, int dw, std::size_t count,
                              std::uint8_t flag_byte, std::uint8_t flag_bit, WallTime now);

  // ---- the clients' side --------------------------------------------------
  // A fetch, or a poll's data set: without a flag the words as they are;
  // with a flag kNotYet until the flag is set, then the words, and the flag
  // cleared in the same step. Refused: 0x0C, 0x0A as above.
  HostResult client_fetch(char area, std::uint16_t db, int dw, std::span<std::uint16_t> words,
                          std::uint8_t flag_byte, std::uint8_t flag_bit);
  // A write: the words stored, then the flag (if named) cleared.
  HostResult client_write(char area, std::uint16_t db, int dw, std::span<const std::uint16_t> words,
                          std::uint8_t flag_byte, std::uint8_t flag_bit);

  // ---- waiting and looking ----------------------------------------------
  // Counts the changes of words and flags since open().
  std::uint64_t changes() const { return changes_.load(); }
  // Called after every change, on the thread that made it, outside the lock
  // (it may call back in). Set it before the threads start; keep it short
  // (wake a loop, no more): the line's thread may be the one calling.
  void on_change(std::function<void()> callback) { on_change_ = std::move(callback); }

  bool flag_set(std::uint8_t flag_byte, std::uint8_t flag_bit) const;
  HostStatusView status() const;
  // The reason of the last failed store, for the log; empty: none yet.
  std::string last_store_error() const;

  // What the store holds, for tests: the words and flags in memory are this.
  HostImage image() const;

 private:
  HostBlocks() = default;

  int index_of(char area, std::uint16_t db) const;
  // Refusal checks common to both sides; std::nullopt: none applies.
  std::optional<HostResult> refusal(char area, int index, int dw, std::size_t count);
  // Makes the present image durable; false: failed, the reason kept.
  bool store();
  // Puts words at dw of the block and, with a flag, the flag to flag_on,
  // durably; a store that fails undoes both. Under the mutex. kDone with
  // changes() moved, or kDone unchanged when the words were there already
  // and no flag was named, or kStoreFailed.
  HostOutcome put_durably(int index, int dw, std::span<const std::uint16_t> words, bool flag,
                          std::uint8_t flag_byte, std::uint8_t flag_bit, bool flag_on, bool* moved);
  HostResult result(HostOutcome outcome, std::uint8_t error = 0) const;
  void changed();

  HostImage image_;  // blocks: fixed after open(); the rest under mutex_
  std::vector<HostBlockCounters> counters_;
  std::uint64_t refused_request_ = 0;
  std::optional<HostStore> store_;
  std::string last_store_error_;
  HostWords undo_{};  // the words a change replaced, until it is durable
  mutable std::mutex mutex_;
  std::atomic<std::uint64_t> changes_{0};
  std::function<void()> on_change_;
};

}  // namespace rk512::server
