// Status query: follows a started write, a started fetch or a poll job from
// call to call. Each call looks at the job block once, advances the job by at
// most one stretch of its steps and returns without waiting (apart from the
// nap it was asked for). The query prints nothing and never keeps client_lock
// raised from one call to the next.
#include <cstdint>

#include "client_internal.h"
#include "job_steps.h"

namespace rk512::client {

namespace {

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
  return RK512_BAD_FUNKTION;
}

// ---- write -------------------------------------------------------------------

int write_steps(const Query& q) {
  if (q.entry.schritt != kResultAwaited) {
    q.entry.schritt = kNoJob;
    return RK512_STEP_ORDER;
  }
  const int value = look(q.block.auftr_stat());
  store_result(q.entry, value);
  take_block_status(q);
  if (value != RK512_OK) q.entry.schritt = kNoJob;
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
  put(q.block.client_lock(), 0);
  store_result(q.entry, RK512_BUFFER_TOO_SMALL);
  q.entry.schritt = kNoJob;
  report_entry(q);
  return RK512_BUFFER_TOO_SMALL;
}

// Apart from the blocking fetch's copy: the block's count, bounded by the
// words asked for; a poll's copy counts without a look after it.
struct QueryReader {
  const Query& q;
  const Collect& kind;
  bool look_after_copy = !kind.poll;
  int result = RK512_OK;

  bool copy() {
    if (copy_block_data(q)) return true;
    result = refuse_copy(q);
    return false;
  }
  // A poll's set is cleared for the next cycle, whose timeout runs from
  // here; a fetch's block goes idle.
  void release() {
    if (kind.poll) {
      put(q.block.client_lock(), 0);
      put(q.block.auftr_stat(), shm::kPending);
    } else {
      put(q.block.auftr_art(), shm::kIdle);
      put(q.block.client_lock(), 0);
    }
    report_entry(q);
    q.entry.schritt = kind.after_ends;
    if (kind.poll) timer_set(&q.entry.timer, ms_from_seconds(q.entry.timeout_s));
    result = q.entry.result;
  }
};

// Steps 4 to 6 within one query, apart from the fetch's: no nap between
// them. Where the server holds its flag, ours is down again and the reading
// goes on from step 4 at the next query.
int read_back(const Query& q, const Collect& kind) {
  QueryReader reader{q, kind};
  std::int16_t step = q.entry.schritt;
  for (;;) {
    switch (read_back_step(reader, q.block, step)) {
      case ReadBack::kNext:
        continue;
      case ReadBack::kWait:
        q.entry.schritt = step;
        return RK512_OK;
      case ReadBack::kEnd:
        return reader.result;
    }
  }
}

int result_step(const Query& q, const Collect& kind) {
  const int value = look(q.block.auftr_stat());
  if (value == RK512_OK) return RK512_OK;
  store_result(q.entry, value);
  take_block_status(q);
  if (value != kind.success) {
    // A poll goes on: the next cycle's result is awaited.
    if (kind.poll) put(q.block.auftr_stat(), shm::kPending);
    q.entry.schritt = kind.after_ends;
    return value;
  }
  // Apart from the blocking fetch: the server's flag first; a flag of 1 holds it at step 4.
  q.entry.schritt = kTakeForReading;
  if (look(q.block.server_lock()) == 1) return RK512_OK;
  put(q.block.client_lock(), 1);
  return read_back(q, kind);
}

int collect_steps(const Query& q, const Collect& kind) {
  const std::int16_t step = q.entry.schritt;
  if (step < kResultAwaited || step > kCopyAndRelease) {
    q.entry.schritt = kind.poll ? kResultAwaited : kNoJob;
    return RK512_STEP_ORDER;
  }
  if (q.entry.timeout_on != 0 && timer_read(&q.entry.timer) == 0) {
    q.entry.schritt = kNoJob;
    return store_result(q.entry, RK512_TIMEOUT);
  }
  switch (step) {
    case kResultAwaited:
      return result_step(q, kind);
    case kTakeForReading:
    case kCheckBeforeCopy:
      return read_back(q, kind);
    default:
      return abandon_job(q);  // step 6 is never stored: the job is dropped
  }
}

// ---- checks and dispatch ----------------------------------------------------------

int query_job(const rk512_cstruct& record, rk512_cauftr& entry, Outs out) {
  const std::int16_t step = entry.schritt;
  const CheckedEntry checked = check_entry(record, entry, EntryOrder::kIndexFirst);
  if (checked.code != RK512_OK) return store_result(entry, checked.code);

  const Query q{entry, checked.segment, checked.block, out};
  if (step <= 0 || entry.funktion == kNoFunction) {
    report_entry(q);
    return entry.result;
  }
  take_block_status(q);
  *out.funktion = entry.funktion;

  switch (entry.funktion) {
    case kWriteJob:
      return write_steps(q);
    case kFetchJob:
      return collect_steps(q, kFetchCollect);
    case kPollJob:
      return collect_steps(q, kPollCollect);
    default:
      return abandon_job(q);
  }
}

}  // namespace

}  // namespace rk512::client

extern "C" RK512_API int rkm_control(int server_nr, unsigned char auftr_nr, unsigned char* funktion,
                                     unsigned char* stat3964, unsigned char* stat512, int wait_ms) {
  using namespace rk512::client;
  *stat3964 = 0;
  *stat512 = 0;
  rk512_cstruct* record = getserver(server_nr);
  if (record == nullptr) return RK512_BAD_SERVER_NR;
  if (wait_ms > 0) nap(wait_ms);
  if (auftr_nr == kNapOnly) return RK512_OK;
  if (auftr_nr >= kEntryCount) return RK512_BAD_JOB_NR;
  return query_job(*record, record->auftr[auftr_nr], Outs{funktion, stat3964, stat512});
}
