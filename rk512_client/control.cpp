// Status query: follows a started write, a started fetch or a poll job from
// call to call. Each call looks at the job block once, advances the job by at
// most one stretch of its steps and returns without waiting (apart from the
// nap it was asked for). The query prints nothing and never keeps client_lock
// raised from one call to the next.
#include <cstdint>

#include "client_internal.h"

namespace rk512::client {

namespace {

// Steps stored in a client job entry while a started job runs.
enum Schritt : std::int16_t {
  kNoJob = -1,
  kResultAwaited = 3,  // handed over: the server's result byte is awaited
  kLockAwaited = 4,    // the result is there: waiting for the block lock
  kCopying = 5,        // holding the block lock, copying the data
  kNeverStored = 6,    // no job ever stands here
};

// Job functions of a client job entry.
enum Funktion : std::uint8_t {
  kNoFunction = 0,
  kFetchJob = 1,
  kWriteJob = 2,
  kPollJob = 3,
};

constexpr int kRunning = 0;  // the job runs, or nap only

constexpr unsigned char kNapOnly = 100;

// The caller's three out-parameters.
struct Outs {
  unsigned char* funktion;
  unsigned char* stat3964;
  unsigned char* stat512;
};

// One query on one job: the entry, its block and what goes back to the caller.
struct Query {
  rk512_cauftr& entry;
  shm::SegmentView segment;
  shm::BlockView block;
  Outs out;
};

int store_result(rk512_cauftr& entry, int code) {
  entry.result = static_cast<std::int16_t>(code);
  return code;
}

void report_entry(const Query& q) {
  *q.out.stat3964 = q.entry.stat3964;
  *q.out.stat512 = q.entry.stat512;
  *q.out.funktion = q.entry.funktion;
}

// The block's status bytes into the entry and to the caller.
void take_block_status(const Query& q) {
  q.entry.stat3964 = look(q.block.stat3964());
  *q.out.stat3964 = q.entry.stat3964;
  q.entry.stat512 = look(q.block.stat512());
  *q.out.stat512 = q.entry.stat512;
}

int abandon_job(const Query& q) {
  q.entry.schritt = kNoJob;
  q.entry.funktion = kNoFunction;
  return kBadFunction;
}

// ---- write -------------------------------------------------------------------

int write_steps(const Query& q) {
  if (q.entry.schritt != kResultAwaited) {
    q.entry.schritt = kNoJob;
    return kStepOutOfOrder;
  }
  const int value = look(q.block.auftr_stat());
  store_result(q.entry, value);
  take_block_status(q);
  if (value != kRunning) q.entry.schritt = kNoJob;
  return value;
}

// ---- fetch and poll ------------------------------------------------------------

// What sets a poll apart from a started fetch when the query collects data.
struct Collect {
  std::int8_t success;      // result byte that carries data: 1 fetch, 3 poll
  std::int16_t after_ends;  // step after an error result or after a delivery
  bool poll;
};

constexpr Collect kFetchCollect{shm::kFetchDone, kNoJob, false};
constexpr Collect kPollCollect{shm::kPollData, kResultAwaited, true};

// Copies the block's data words to the caller's buffer, as long as the
// block's own fields keep the copy inside its buffer, inside the data area
// and within the words the job asked for. Each field is read once.
bool copy_block_data(const Query& q) {
  const std::int64_t words = look(q.block.dwanz());
  if (words < 0 || words > q.entry.dwanz_requested) return false;
  const unsigned char* buffer = block_buffer(q.segment, q.block, 2 * words);
  if (buffer == nullptr) return false;
  shm::copy_from_segment(q.entry.dst, buffer, static_cast<std::size_t>(2 * words));
  return true;
}

// A block whose fields would take the copy out of bounds is corrupt: the job
// ends without a copy.
int refuse_copy(const Query& q) {
  q.block.client_lock().store(0);
  store_result(q.entry, kBadBuffer);
  q.entry.schritt = kNoJob;
  report_entry(q);
  return kBadBuffer;
}

// The server held its flag: lower ours and try again at the next query.
int back_off(const Query& q) {
  q.block.client_lock().store(0);
  q.entry.schritt = kLockAwaited;
  return kRunning;
}

int copy_step(const Query& q, const Collect& kind) {
  if (look(q.block.server_lock()) != 0) return back_off(q);
  if (!copy_block_data(q)) return refuse_copy(q);
  if (kind.poll) {
    q.block.client_lock().store(0);
    const int delivered = q.entry.result;
    q.block.auftr_stat().store(shm::kPending);
    report_entry(q);
    q.entry.schritt = kind.after_ends;
    timer_set(&q.entry.timer, ms_from_seconds(q.entry.timeout_s));
    return delivered;
  }
  // A copy during which the server raised its flag does not count.
  if (look(q.block.server_lock()) != 0) return back_off(q);
  q.block.auftr_art().store(shm::kIdle);
  q.block.client_lock().store(0);
  report_entry(q);
  q.entry.schritt = kind.after_ends;
  return q.entry.result;
}

int lock_step(const Query& q, const Collect& kind) {
  if (look(q.block.server_lock()) != 0) {
    q.block.client_lock().store(0);
    return kRunning;
  }
  q.block.client_lock().store(1);
  q.entry.schritt = kCopying;
  return copy_step(q, kind);
}

int result_step(const Query& q, const Collect& kind) {
  const int value = look(q.block.auftr_stat());
  if (value == kRunning) return kRunning;
  store_result(q.entry, value);
  take_block_status(q);
  if (value != kind.success) {
    // A poll goes on: the next cycle's result is awaited.
    if (kind.poll) q.block.auftr_stat().store(shm::kPending);
    q.entry.schritt = kind.after_ends;
    return value;
  }
  q.entry.schritt = kLockAwaited;
  if (look(q.block.server_lock()) == 1) return kRunning;
  q.block.client_lock().store(1);
  return lock_step(q, kind);
}

int collect_steps(const Query& q, const Collect& kind) {
  const std::int16_t step = q.entry.schritt;
  if (step < kResultAwaited || step > kNeverStored) {
    q.entry.schritt = kind.poll ? kResultAwaited : kNoJob;
    return kStepOutOfOrder;
  }
  if (q.entry.timeout_on != 0 && timer_read(&q.entry.timer) == 0) {
    q.entry.schritt = kNoJob;
    return store_result(q.entry, kTimedOut);
  }
  switch (step) {
    case kResultAwaited: return result_step(q, kind);
    case kLockAwaited: return lock_step(q, kind);
    case kCopying: return copy_step(q, kind);
    default: return abandon_job(q);
  }
}

// ---- checks and dispatch ----------------------------------------------------------

int query_job(rk512_cstruct& record, rk512_cauftr& entry, Outs out) {
  const std::int16_t block_index = entry.shm_auftr_nr;
  const std::int16_t step = entry.schritt;

  if (record.open != 1 || block_index < 0) return store_result(entry, kNotOpen);
  if (block_index >= shm::kBlockCount) return store_result(entry, kBadBlockIndex);

  const shm::SegmentView segment(record.shm_ptr);
  if (shutting_down(segment)) return store_result(entry, kShutdown);
  const shm::BlockView block = segment.block(block_index);
  if (look(block.owner_pid()) != record.pid || look(block.auftr_art()) == shm::kNotAllocated)
    return store_result(entry, kNotOurs);

  const Query q{entry, segment, block, out};
  if (step <= 0 || entry.funktion == kNoFunction) {
    report_entry(q);
    return entry.result;
  }
  take_block_status(q);
  *out.funktion = entry.funktion;

  switch (entry.funktion) {
    case kWriteJob: return write_steps(q);
    case kFetchJob: return collect_steps(q, kFetchCollect);
    case kPollJob: return collect_steps(q, kPollCollect);
    default: return abandon_job(q);
  }
}

}  // namespace

}  // namespace rk512::client

extern "C" RK512_API int rkm_control(int server_nr, unsigned char auftr_nr,
                                     unsigned char* funktion, unsigned char* stat3964,
                                     unsigned char* stat512, int wait_ms) {
  using namespace rk512::client;
  *stat3964 = 0;
  *stat512 = 0;
  rk512_cstruct* record = getserver(server_nr);
  if (record == nullptr) return kBadServerNr;
  if (wait_ms > 0) nap(wait_ms);
  if (auftr_nr == kNapOnly) return kRunning;
  if (auftr_nr >= kEntryCount) return kBadJobNumber;
  return query_job(*record, record->auftr[auftr_nr], Outs{funktion, stat3964, stat512});
}
