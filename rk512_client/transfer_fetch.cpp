// Fetch requests: the request is posted check-then-set (the server acts on a
// request code only, so the fields may follow the flag at once), the words
// are read back set-then-check with three looks at the server's flag around
// the copy. Trace lines are printed at the transitions.
#include "transfer_frame.h"

namespace rk512::client {

namespace {

constexpr std::uint8_t kFunktionFetch = 1;

enum FetchStep : std::int16_t {
  kWaitFreeBlock = 0,     // free block: clear the own flag
  kCheckThenRaise = 1,    // the server's flag, then raise the own
  kPost = 2,              // request fields, then the own flag down
  kAwaitAnswer = 3,       // wait for auftr_stat
  kTakeForReading = 4,    // raise the own flag while the server's is clear
  kCheckBeforeCopy = 5,   // the server's flag once more
  kCopyAndRelease = 6,    // copy, look again, release
};

void enter(TransferCall& call, FetchStep step) {
  call.step = step;
  trace_step(step);
}

void wait_free_block(TransferCall& call) {
  trace_step(kWaitFreeBlock);
  call.entry->funktion = kFunktionFetch;
  call.entry->schritt = 0;
  if (!block_free(call)) {
    nap_for(call, kBusyNapMs);
    return;
  }
  call.step = kCheckThenRaise;
  lower_client_lock(call);
  trace_step(kCheckThenRaise);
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
  call.entry->dst = call.req.destination;
  call.entry->timeout_on = call.armed ? 1 : 0;
  call.entry->dwanz_requested = call.req.dwanz;
  hand_over(call);
  enter(call, kAwaitAnswer);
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
    call.entry->schritt = -1;
    return;
  }
  call.step = kTakeForReading;
  call.result = 0;
  trace_step(kTakeForReading);
  raise_client_lock(call);
}

void take_for_reading(TransferCall& call) {
  if (server_flag_up(call)) {
    lower_client_lock(call);
    nap_for(call, kBusyNapMs);
    return;
  }
  raise_client_lock(call);
  enter(call, kCheckBeforeCopy);
}

void check_before_copy(TransferCall& call) {
  if (server_flag_up(call)) {
    lower_client_lock(call);
    call.step = kTakeForReading;
    nap_for(call, kBusyNapMs);
    return;
  }
  enter(call, kCopyAndRelease);
}

void copy_and_release(TransferCall& call) {
  if (!copy_words_from_block(call)) {
    call.entry->result = static_cast<std::int16_t>(call.result);
    call.entry->schritt = -1;
    return;
  }
  if (server_flag_up(call)) {
    // The copy does not count; all words are copied again.
    lower_client_lock(call);
    call.step = kTakeForReading;
    nap_for(call, kBusyNapMs);
    return;
  }
  lower_client_lock(call);
  call.entry->schritt = -1;
  call.finished = true;
}

void fetch_step(TransferCall& call) {
  if (call.step != kAwaitAnswer && block_lost(call)) return;
  switch (call.step) {
    case kWaitFreeBlock: wait_free_block(call); break;
    case kCheckThenRaise: check_then_raise(call); break;
    case kPost: post(call); break;
    case kAwaitAnswer: await_answer(call); break;
    case kTakeForReading: take_for_reading(call); break;
    case kCheckBeforeCopy: check_before_copy(call); break;
    case kCopyAndRelease: copy_and_release(call); break;
  }
}

}  // namespace

int rkm_fetch_intern(int server_nr, unsigned char auftr_nr, std::uint16_t* buffer,
                     char dwtyp, unsigned short dbnr, int dwnr, int dwanz,
                     unsigned char kmbyte, unsigned char kmbit, unsigned char cpu_nr,
                     int timeout_s, unsigned char* stat3964, unsigned char* stat512,
                     int auftr_art, unsigned char strt) {
  const TransferRequest request{
      .server_nr = server_nr, .auftr_nr = auftr_nr, .source = nullptr, .destination = buffer,
      .dwtyp = dwtyp, .dbnr = dbnr, .dwnr = dwnr, .dwanz = dwanz, .kmbyte = kmbyte,
      .kmbit = kmbit, .cpu_nr = cpu_nr, .timeout_s = timeout_s, .stat3964 = stat3964,
      .stat512 = stat512, .auftr_art = static_cast<std::uint8_t>(auftr_art),
      .started_form = strt != 0, .is_poll = false, .raster = 0};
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

RK512_API int rkm_fetch_prio(int server_nr, unsigned char auftr_nr, uint16_t* buffer,
                             char dwtyp, unsigned short dbnr, int dwnr, int dwanz,
                             unsigned char kmbyte, unsigned char kmbit, unsigned char cpu_nr,
                             int timeout_s, unsigned char* stat3964, unsigned char* stat512) {
  return rkm_fetch_intern(server_nr, auftr_nr, buffer, dwtyp, dbnr, dwnr, dwanz, kmbyte, kmbit,
                          cpu_nr, timeout_s, stat3964, stat512, rk512::shm::kFetchPrio, 0);
}

RK512_API int rkm_fetch_strt(int server_nr, unsigned char auftr_nr, uint16_t* buffer,
                             char dwtyp, unsigned short dbnr, int dwnr, int dwanz,
                             unsigned char kmbyte, unsigned char kmbit, unsigned char cpu_nr,
                             int timeout_s, unsigned char* stat3964, unsigned char* stat512) {
  return rkm_fetch_intern(server_nr, auftr_nr, buffer, dwtyp, dbnr, dwnr, dwanz, kmbyte, kmbit,
                          cpu_nr, timeout_s, stat3964, stat512, rk512::shm::kFetch, 1);
}

RK512_API int rkm_fetch_prio_strt(int server_nr, unsigned char auftr_nr, uint16_t* buffer,
                                  char dwtyp, unsigned short dbnr, int dwnr, int dwanz,
                                  unsigned char kmbyte, unsigned char kmbit,
                                  unsigned char cpu_nr, int timeout_s,
                                  unsigned char* stat3964, unsigned char* stat512) {
  return rkm_fetch_intern(server_nr, auftr_nr, buffer, dwtyp, dbnr, dwnr, dwanz, kmbyte, kmbit,
                          cpu_nr, timeout_s, stat3964, stat512, rk512::shm::kFetchPrio, 1);
}

}  // extern "C"
