// Poll requests: take the block set-then-check, copy the words it holds now,
// look again, and post the request after the flag is down. The call never
// waits for a cycle; rkm_control collects each data set.
#include "transfer_frame.h"

namespace rk512::client {

namespace {

// What each step of the poll does; the numbers are those of job_steps.h.
//   0 kWaitFreeBlock    free block: raise the own flag
//   1 kCheckServerFlag  the server's flag after raising the own
//   2 kPost             copy the current words, look again, post

void copy_and_post(TransferCall& call) {
  // The bound of later copies into dst goes with it: a pass that does not
  // reach the hand-over still leaves the buffer named in the entry.
  name_buffer(*call.entry, call.req.destination, call.req.address.dwanz);
  if (!copy_words_from_block(call) || !post_after_copy(call)) return;
  call.finished = true;
}

void poll_step(TransferCall& call) {
  trace_step(call.step);
  if (block_lost(call)) return;
  switch (call.step) {
    case kWaitFreeBlock:
    case kCheckServerFlag:
      take_block_step(call);
      break;
    case kPost:
      copy_and_post(call);
      break;
  }
}

}  // namespace

}  // namespace rk512::client

extern "C" RK512_API int rkm_poll(int server_nr, unsigned char auftr_nr, uint16_t* buffer,
                                  char dwtyp, unsigned short dbnr, int dwnr, int dwanz,
                                  unsigned char kmbyte, unsigned char kmbit, unsigned char cpu_nr,
                                  int timeout_s, unsigned char* stat3964, unsigned char* stat512,
                                  int raster) {
  using namespace rk512::client;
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
                                .auftr_art = rk512::shm::kPoll,
                                .kind = rk512::JobKind::kPoll,
                                .started_form = true,
                                .raster = raster};
  return run_transfer(request, kBadJobNumberPoll, poll_step);
}
