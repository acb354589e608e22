// Write requests: the words go into the block's buffer under the client's
// flag (set-then-check), the request fields after the flag is down.
#include "transfer_frame.h"

namespace rk512::client {

namespace {

// What each step of the write does; the numbers are those of job_steps.h.
//   0 kWaitFreeBlock    free block: raise the own flag
//   1 kCheckServerFlag  the server's flag after raising the own
//   2 kPost             copy the words, look again, post the request
//   3 kResultAwaited    blocking forms: wait for auftr_stat

void copy_and_post(TransferCall& call) {
  if (!copy_words_to_block(call) || !post_after_copy(call)) return;
  if (call.req.started_form) {
    call.finished = true;
    return;
  }
  call.step = kResultAwaited;
  nap_for(call, kHandOverNapMs);
}

void await_end(TransferCall& call) {
  const std::int8_t auftr_stat = look(call.block.auftr_stat());
  // The owner after the result: the block cannot come back to this process
  // during the call, so a block still ours now was ours when it was read.
  if (block_lost(call)) return;
  if (auftr_stat == shm::kPending) {
    nap_for(call, kBusyNapMs);
    return;
  }
  call.finished = true;
  call.entry->schritt = kNoJob;
  call.result = auftr_stat;
  call.entry->result = auftr_stat;
  copy_status(call);
}

void write_step(TransferCall& call) {
  trace_step(call.step);
  if (call.step != kResultAwaited && block_lost(call)) return;
  switch (call.step) {
    case kWaitFreeBlock:
    case kCheckServerFlag:
      take_block_step(call);
      break;
    case kPost:
      copy_and_post(call);
      break;
    case kResultAwaited:
      await_end(call);
      break;
  }
}

}  // namespace

int rkm_write_intern(int server_nr, unsigned char auftr_nr, const std::uint16_t* buffer, char dwtyp,
                     unsigned short dbnr, int dwnr, int dwanz, unsigned char kmbyte,
                     unsigned char kmbit, unsigned char cpu_nr, int timeout_s,
                     unsigned char* stat3964, unsigned char* stat512, int auftr_art,
                     unsigned char wait) {
  const TransferRequest request{.server_nr = server_nr,
                                .auftr_nr = auftr_nr,
                                .source = buffer,
                                .destination = nullptr,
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
                                .kind = JobKind::kWrite,
                                .started_form = wait != 1,
                                .raster = 0};
  return run_transfer(request, kBadJobNumberTransfer, write_step);
}

}  // namespace rk512::client

using rk512::client::rkm_write_intern;

extern "C" {

RK512_API int rkm_write(int server_nr, unsigned char auftr_nr, const uint16_t* buffer, char dwtyp,
                        unsigned short dbnr, int dwnr, int dwanz, unsigned char kmbyte,
                        unsigned char kmbit, unsigned char cpu_nr, int timeout_s,
                        unsigned char* stat3964, unsigned char* stat512) {
  return rkm_write_intern(server_nr, auftr_nr, buffer, dwtyp, dbnr, dwnr, dwanz, kmbyte, kmbit,
                          cpu_nr, timeout_s, stat3964, stat512, rk512::shm::kWrite, 1);
}

RK512_API int rkm_write_prio(int server_nr, unsigned char auftr_nr, const uint16_t* buffer,
                             char dwtyp, unsigned short dbnr, int dwnr, int dwanz,
                             unsigned char kmbyte, unsigned char kmbit, unsigned char cpu_nr,
                             int timeout_s, unsigned char* stat3964, unsigned char* stat512) {
  return rkm_write_intern(server_nr, auftr_nr, buffer, dwtyp, dbnr, dwnr, dwanz, kmbyte, kmbit,
                          cpu_nr, timeout_s, stat3964, stat512, rk512::shm::kWritePrio, 1);
}

RK512_API int rkm_write_strt(int server_nr, unsigned char auftr_nr, const uint16_t* buffer,
                             char dwtyp, unsigned short dbnr, int dwnr, int dwanz,
                             unsigned char kmbyte, unsigned char kmbit, unsigned char cpu_nr,
                             int timeout_s, unsigned char* stat3964, unsigned char* stat512) {
  return rkm_write_intern(server_nr, auftr_nr, buffer, dwtyp, dbnr, dwnr, dwanz, kmbyte, kmbit,
                          cpu_nr, timeout_s, stat3964, stat512, rk512::shm::kWrite, 0);
}

RK512_API int rkm_write_prio_strt(int server_nr, unsigned char auftr_nr, const uint16_t* buffer,
                                  char dwtyp, unsigned short dbnr, int dwnr, int dwanz,
                                  unsigned char kmbyte, unsigned char kmbit, unsigned char cpu_nr,
                                  int timeout_s, unsigned char* stat3964, unsigned char* stat512) {
  return rkm_write_intern(server_nr, auftr_nr, buffer, dwtyp, dbnr, dwnr, dwanz, kmbyte, kmbit,
                          cpu_nr, timeout_s, stat3964, stat512, rk512::shm::kWritePrio, 0);
}

}  // extern "C"
