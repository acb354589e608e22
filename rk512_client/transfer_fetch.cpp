// Fetch requests: the request is posted check-then-set (the server acts on a
// request code only, so the fields may follow the flag at once), the words
// are read back set-then-check with three looks at the server's flag around
// the copy. Trace lines are printed at the transitions.
#include "transfer_frame.h"

namespace rk512::client {

namespace {

// What each step of the fetch does; the numbers are those of job_steps.h.
//   0 kWaitFreeBlock    free block: clear the own flag
//   1 kCheckServerFlag  the server's flag, then raise the own
//   2 kPost             request fields, then the own flag down
//   3 kResultAwaited    wait for auftr_stat
//   4 kTakeForReading   raise the own flag while the server's is clear
//   5 kCheckBeforeCopy  the server's flag once more
//   6 kCopyAndRelease   copy, look again, release

void enter(TransferCall& call, Schritt step) {
  call.step = step;
  trace_step(step);
}

void wait_free_block(TransferCall& call) {
  trace_step(kWaitFreeBlock);
  note_function(call);
  call.entry->schritt = kWaitFreeBlock;
  if (!block_free(call)) {
    nap_for(call, kBusyNapMs);
    return;
  }
  call.step = kCheckServerFlag;
  lower_client_lock(call);
  trace_step(kCheckServerFlag);
}

void check_then_raise(TransferCall& call) {
  if (server_flag_up(call)) {
    nap_for(call, kBusyNapMs);
    lower_client_lock(call);
    call.step = kWaitFreeBlock;
    return;
  }
  raise_client_lock(call);
  enter(call, kPost);
}

void post(TransferCall& call) {
  write_request_fields(call);
  lower_client_lock(call);
  hand_over(call);
  enter(call, kResultAwaited);
  nap_for(call, kHandOverNapMs);
  if (call.req.started_form) call.finished = true;
}

void await_answer(TransferCall& call) {
  const std::int8_t auftr_stat = look(call.block.auftr_stat());
  // The owner after the result: the block cannot come back to this process
  // during the call, so a block still ours now was ours when it was read.
  if (block_lost(call)) return;
  if (auftr_stat == shm::kPending) {
    nap_for(call, kBusyNapMs);
    return;
  }
  call.result = auftr_stat;
  call.entry->result = auftr_stat;
  copy_status(call);
  if (auftr_stat != shm::kFetchDone) {
    call.finished = true;
    call.entry->schritt = kNoJob;
    return;
  }
  // Apart from the status query, which looks at the server's flag first: raised at once.
  call.step = kTakeForReading;
  call.result = RK512_OK;
  trace_step(kTakeForReading);
  raise_client_lock(call);
}

// Apart from the query's copy, which takes the block's count: the words asked for, ours around it.
struct FetchReader {
  TransferCall& call;
  static constexpr bool look_after_copy = true;

  bool copy() {
    if (copy_words_from_block(call)) return true;
    call.entry->result = static_cast<std::int16_t>(call.result);
    call.entry->schritt = kNoJob;
    return false;
  }
  void release() {
    lower_client_lock(call);
    call.entry->schritt = kNoJob;
    call.finished = true;
  }
};

// Steps 4 to 6, one a pass, with a nap where the server holds its flag.
void read_back(TransferCall& call) {
  FetchReader reader{call};
  switch (read_back_step(reader, call.block, call.step)) {
    case ReadBack::kWait:
      call.client_lock_up = false;
      nap_for(call, kBusyNapMs);
      break;
    case ReadBack::kNext:
      call.client_lock_up = true;
      trace_step(call.step);
      break;
    case ReadBack::kEnd:
      break;
  }
}

void fetch_step(TransferCall& call) {
  if (call.step != kResultAwaited && block_lost(call)) return;
  switch (call.step) {
    case kWaitFreeBlock:
      wait_free_block(call);
      break;
    case kCheckServerFlag:
      check_then_raise(call);
      break;
    case kPost:
      post(call);
      break;
    case kResultAwaited:
      await_answer(call);
      break;
    case kTakeForReading:
    case kCheckBeforeCopy:
    case kCopyAndRelease:
      read_back(call);
      break;
  }
}

}  // namespace

int rkm_fetch_intern(int server_nr, unsigned char auftr_nr, std::uint16_t* buffer, char dwtyp,
                     unsigned short dbnr, int dwnr, int dwanz, unsigned char kmbyte,
                     unsigned char kmbit, unsigned char cpu_nr, int timeout_s,
                     unsigned char* stat3964, unsigned char* stat512, int auftr_art,
                     unsigned char strt) {
  const TransferRequest request{.server_nr = server_nr,
                                .auftr_nr = auftr_nr,
                                .source = nullptr,
                                .destination = buffer,
                                .address = {.dwtyp = dwtyp,
                                            .dbnr = dbnr,
                                            .dwnr = dwnr,
                                            .dwanz = dwanz,
                                            .kmbyte = kmbyte,
                                            .kmbit = kmbit,
                                            .cpu_nr = cpu_nr},
                                .timeout_s = timeout_s,
                                .stat3964 = stat3964,
                                .stat512 = stat512,
                                .auftr_art = static_cast<std::uint8_t>(auftr_art),
                                .kind = JobKind::kFetch,
                                .started_form = strt != 0,
                                .raster = 0};
  return run_transfer(request, kBadJobNumberTransfer, fetch_step);
}

}  // namespace rk512::client

using rk512::client::rkm_fetch_intern;

extern "C" {

RK512_API int rkm_fetch(int server_nr, unsigned char auftr_nr, uint16_t* buffer, char dwtyp,
                        unsigned short dbnr, int dwnr, int dwanz, unsigned char kmbyte,
                        unsigned char kmbit, unsigned char cpu_nr, int timeout_s,
                        unsigned char* stat3964, unsigned char* stat512) {
  return rkm_fetch_intern(server_nr, auftr_nr, buffer, dwtyp, dbnr, dwnr, dwanz, kmbyte, kmbit,
                          cpu_nr, timeout_s, stat3964, stat512, rk512::shm::kFetch, 0);
}

RK512_API int rkm_fetch_prio(int server_nr, unsigned char auftr_nr, uint16_t* buffer, char dwtyp,
                             unsigned short dbnr, int dwnr, int dwanz, unsigned char kmbyte,
                             unsigned char kmbit, unsigned char cpu_nr, int timeout_s,
                             unsigned char* stat3964, unsigned char* stat512) {
  return rkm_fetch_intern(server_nr, auftr_nr, buffer, dwtyp, dbnr, dwnr, dwanz, kmbyte, kmbit,
                          cpu_nr, timeout_s, stat3964, stat512, rk512::shm::kFetchPrio, 0);
}

RK512_API int rkm_fetch_strt(int server_nr, unsigned char auftr_nr, uint16_t* buffer, char dwtyp,
                             unsigned short dbnr, int dwnr, int dwanz, unsigned char kmbyte,
                             unsigned char kmbit, unsigned char cpu_nr, int timeout_s,
                             unsigned char* stat3964, unsigned char* stat512) {
  return rkm_fetch_intern(server_nr, auftr_nr, buffer, dwtyp, dbnr, dwnr, dwanz, kmbyte, kmbit,
                          cpu_nr, timeout_s, stat3964, stat512, rk512::shm::kFetch, 1);
}

RK512_API int rkm_fetch_prio_strt(int server_nr, unsigned char auftr_nr, uint16_t* buffer,
                                  char dwtyp, unsigned short dbnr, int dwnr, int dwanz,
                                  unsigned char kmbyte, unsigned char kmbit, unsigned char cpu_nr,
                                  int timeout_s, unsigned char* stat3964, unsigned char* stat512) {
  return rkm_fetch_intern(server_nr, auftr_nr, buffer, dwtyp, dbnr, dwnr, dwanz, kmbyte, kmbit,
                          cpu_nr, timeout_s, stat3964, stat512, rk512::shm::kFetchPrio, 1);
}

}  // extern "C"
