// Poll requests: take the block set-then-check, copy the words it holds now,
// look again, and post the request after the flag is down. The call never
// waits for a cycle; rkm_control collects each data set.
#include "transfer_frame.h"

namespace rk512::client {

namespace {

constexpr std::uint8_t kFunktionPoll = 3;

enum PollStep : std::int16_t {
  kWaitFreeBlock = 0,    // free block: raise the own flag
  kCheckServerFlag = 1,  // the server's flag after raising the own
  kCopyAndPost = 2,      // copy the current words, look again, post
};

void wait_free_block(TransferCall& call) {
  call.entry->funktion = kFunktionPoll;
  if (raise_flag_on_free_block(call)) call.step = kCheckServerFlag;
}

void check_server_flag(TransferCall& call) {
  call.step = server_flag_clear_after_raise(call) ? kCopyAndPost : kWaitFreeBlock;
}

void copy_and_post(TransferCall& call) {
  // The bound of later copies into dst goes with it: a pass that does not
  // reach the hand-over still leaves the buffer named in the entry.
  call.entry->dst = call.req.destination;
  call.entry->dwanz_requested = call.req.dwanz;
  if (!copy_words_from_block(call)) return;
  if (server_flag_up(call)) {
    // The copy does not count; it is made again at once.
    lower_client_lock(call);
    call.step = kWaitFreeBlock;
    return;
  }
  lower_client_lock(call);
  write_request_fields(call);
  hand_over(call);
  call.entry->timeout_on = call.armed ? 1 : 0;
  call.finished = true;
}

void poll_step(TransferCall& call) {
  trace_step(call.step);
  if (block_lost(call)) return;
  switch (call.step) {
    case kWaitFreeBlock: wait_free_block(call); break;
    case kCheckServerFlag: check_server_flag(call); break;
    case kCopyAndPost: copy_and_post(call); break;
  }
}

}  // namespace

}  // namespace rk512::client

extern "C" RK512_API int rkm_poll(int server_nr, unsigned char auftr_nr, uint16_t* buffer,
                                  char dwtyp, unsigned short dbnr, int dwnr, int dwanz,
                                  unsigned char kmbyte, unsigned char kmbit,
                                  unsigned char cpu_nr, int timeout_s, unsigned char* stat3964,
                                  unsigned char* stat512, int raster) {
  using namespace rk512::client;
  const TransferRequest request{
      .server_nr = server_nr, .auftr_nr = auftr_nr, .source = nullptr, .destination = buffer,
      .dwtyp = dwtyp, .dbnr = dbnr, .dwnr = dwnr, .dwanz = dwanz, .kmbyte = kmbyte,
      .kmbit = kmbit, .cpu_nr = cpu_nr, .timeout_s = timeout_s, .stat3964 = stat3964,
      .stat512 = stat512, .auftr_art = rk512::shm::kPoll, .started_form = true,
      .is_poll = true, .raster = raster};
  return run_transfer(request, kBadJobNumberPoll, poll_step);
}
