// Releasing a job slot: ask the server, through the job block itself, to
// remove the block, and free the client job entry once it has.
#include "client_internal.h"

namespace rk512::client {

namespace {

constexpr int kServerBusyNapMs = 100;
constexpr int kRemovalNapMs = 10;
constexpr int kAnswerNapMs = 100;

enum RemovalStep : short {
  kTakeLock = 0,      // raise client_lock while server_lock is clear
  kCheckLock = 1,     // back off if the server took the block meanwhile
  kWriteRemoval = 2,  // under the lock: still ours? then request 90
  kAwaitRemoved = 3,  // wait for the server's 0xFF
};

// One removal request.
struct Removal {
  shm::SegmentView seg;
  shm::BlockView block;
  int pid;
  RemovalStep step = kTakeLock;
  bool end = false;
  bool lock_held = false;
  int outcome = RK512_TIMEOUT;

  void raise_lock() {
    put(block.client_lock(), 1);
    lock_held = true;
  }
  void drop_lock() {
    put(block.client_lock(), 0);
    lock_held = false;
  }
  void finish(int code) {
    outcome = code;
    end = true;
  }

  // A retried release may find the block already removed, or handed to
  // another client since: removing that one would take it from its owner.
  // Answers true when the removal is over without a request.
  bool settled_without_request() {
    if (look(block.auftr_art()) == shm::kNotAllocated) {
      finish(RK512_OK);
      return true;
    }
    if (look(block.owner_pid()) != pid) {
      finish(RK512_BLOCK_LOST);
      return true;
    }
    return false;
  }

  void take_lock() {
    print("Schritt 0\n");
    // The lock byte is the owner's: never raise it on a block that is not ours.
    if (settled_without_request()) return;
    if (look(block.server_lock()) != 0) {
      nap(kServerBusyNapMs);
      return;
    }
    raise_lock();
    step = kCheckLock;
  }

  void check_lock() {
    print("Schritt 1\n");
    if (look(block.server_lock()) != 0) {
      drop_lock();
      nap(kServerBusyNapMs);
      step = kTakeLock;
      return;
    }
    step = kWriteRemoval;
  }

  void write_removal() {
    print("Schritt 2\n");
    // Looked at again under the lock: the server may have taken the block
    // back between the two looks.
    const bool settled = settled_without_request();
    drop_lock();
    if (settled) return;
    put(block.auftr_stat(), shm::kPending);
    put(block.auftr_art(), shm::kRemove);  // last: the byte the server acts on
    ring_server(seg);
    step = kAwaitRemoved;
    nap(kRemovalNapMs);
  }

  // Removed once it shows 255, or once another owner (or none) stands in it:
  // under a busy link the server grants a removed block to the next client
  // within one answer nap, and that block never shows 255 again.
  void await_removed() {
    print("Schritt 3\n");
    if (look(block.auftr_art()) == shm::kNotAllocated || look(block.owner_pid()) != pid) {
      finish(RK512_OK);
      return;
    }
    nap(kAnswerNapMs);
  }

  bool ended() const { return end; }
  // A lock left standing would keep the server off the block for good.
  void leave() {
    if (lock_held) drop_lock();
  }
  int result() const { return outcome; }

  void run_step() {
    switch (step) {
      case kTakeLock:
        take_lock();
        break;
      case kCheckLock:
        check_lock();
        break;
      case kWriteRemoval:
        write_removal();
        break;
      case kAwaitRemoved:
        await_removed();
        break;
    }
  }
};

}  // namespace

int rm_auftr(int server_nr, int block_index, int timeout_s) {
  const rk512_cstruct* record = getserver(server_nr);
  const shm::SegmentView seg(record->shm_ptr);
  Removal r{seg, seg.block(block_index), record->pid};
  rk_timer timer;
  timer_set(&timer, ms_from_seconds(timeout_s));
  return run_exchange(r, seg, &timer);
}

}  // namespace rk512::client

extern "C" RK512_API int rk512m_close_auftr(int server_nr, int auftr_nr, int timeout_s) {
  using namespace rk512::client;
  rk512_cstruct* record = getserver(server_nr);
  if (record == nullptr) return RK512_BAD_SERVER_NR;
  if (auftr_nr < 0 || auftr_nr >= kEntryCount) return RK512_BAD_JOB_NR;
  rk512_cauftr& entry = record->auftr[auftr_nr];
  if (record->open != 1 || entry.shm_auftr_nr < 0) return RK512_JOB_NOT_OPEN;
  if (entry.shm_auftr_nr >= rk512::shm::kBlockCount) return RK512_BAD_BLOCK;

  const int result = rm_auftr(server_nr, entry.shm_auftr_nr, timeout_s);
  // Removed, or no longer ours: either way the entry has no block any more.
  if (result == RK512_OK || result == RK512_BLOCK_LOST) entry.shm_auftr_nr = -1;
  return result;
}
