// The frame that write, fetch and poll requests share: argument checks,
// timeout, the step loop, the exit, and the pieces of a step that all three
// use (lock flags, request fields, status copy, hand-over, buffer copies).
// Each request supplies only its step machine.
#pragma once

#include <cstdint>

#include "client_internal.h"
#include "data_address.h"
#include "job_steps.h"

namespace rk512::client {

// What the caller asked for, as the public entry point received it.
struct TransferRequest {
  int server_nr;
  unsigned char auftr_nr;
  const std::uint16_t* source;  // write: the words to send
  std::uint16_t* destination;   // fetch, poll: receives the words
  DataAddress address;
  int timeout_s;
  unsigned char* stat3964;
  unsigned char* stat512;
  std::uint8_t auftr_art;  // request code written last at the hand-over
  JobKind kind;            // the entry's function from step 0 on; a poll writes
                           // raster and keeps timeout_s in the entry
  bool started_form;       // return after the hand-over
  int raster;              // poll only
};

// State of one call.
struct TransferCall {
  TransferRequest req;
  rk512_cauftr* entry = nullptr;
  shm::SegmentView segment{nullptr};
  shm::BlockView block{nullptr};
  std::int32_t pid = 0;  // the record's: the block is ours while owner_pid holds it
  std::int16_t step = 0;
  bool finished = false;
  bool armed = false;
  bool client_lock_up = false;  // raised by this call and not lowered since
  int result = RK512_TIMEOUT;
  rk_timer nap_timer{};  // handed to timer_wait, which does not look at it
};

// One pass of a request's step machine.
using TransferStep = void (*)(TransferCall& call);

// Result of a job number above 9: write and fetch say -16, poll says -12.
inline constexpr int kBadJobNumberTransfer = RK512_BAD_JOB_NR;
inline constexpr int kBadJobNumberPoll = RK512_BAD_BLOCK;

inline constexpr int kBusyNapMs = 100;     // waiting for the block or the server
inline constexpr int kHandOverNapMs = 10;  // right after a request was posted

// Checks the request, arms the timeout, runs step passes until the exchange
// is finished, times out or the server shuts down, and maps how it ended.
int run_transfer(const TransferRequest& request, int bad_job_number, TransferStep step);

// ---- pieces of the steps ------------------------------------------------
void trace_step(int step);                 // "Schritt <step>\n" at debug > 1
void nap_for(TransferCall& call, int ms);  // a nap of the step loop

// A server restarted meanwhile may have wiped the block, and another client
// may own it now. When owner_pid is no longer the own pid or auftr_art reads
// 255, the call lowers its flag if it raised it, ends the job on the entry
// and ends with -13; true then. Every step begins with this check, except a
// wait for auftr_stat, which reads auftr_stat first and checks then.
bool block_lost(TransferCall& call);

// No job pending on the block and the server's flag clear.
bool block_free(const TransferCall& call);
bool server_flag_up(const TransferCall& call);
void raise_client_lock(TransferCall& call);
void lower_client_lock(TransferCall& call);

// Steps 0 and 1 of a write and a poll, which take the block set-then-check.
// Step 0 names the function and, on a free block, raises the own flag; else
// it naps. Step 1 goes on to step 2 while the server's flag is still clear;
// else it lowers the own flag, naps and goes back to step 0.
void take_block_step(TransferCall& call);

// Step 2 of a write and a poll, once the words are copied: the copy counts
// only while the server's flag stayed down. Then the own flag goes down,
// the request is posted and handed over (true); else the own flag goes down
// and the block is taken again from step 0, without a nap (false).
bool post_after_copy(TransferCall& call);

// The request fields in their order, the request code last.
void write_request_fields(const TransferCall& call);
// The block's status bytes into the out-parameters and the entry.
void copy_status(TransferCall& call);
// Every pass of step 0: the entry's funktion names the request.
void note_function(TransferCall& call);
// Right after the request fields, with the own flag down: result and the
// entry's result 0, status copy, the record of the started job for the
// status query, and the ring that wakes the server.
void hand_over(TransferCall& call);

// Copies 2 x dwanz bytes between the caller's words and the block's buffer,
// with the buffer's offset and size read once and checked again. A buffer
// that no longer fits ends the call: own flag down, result -11; false then.
// The block is checked to be still ours right before and right after the
// copy; a block lost ends the call as block_lost() does, and a fetched copy
// then never reaches the caller's words.
bool copy_words_to_block(TransferCall& call);
bool copy_words_from_block(TransferCall& call);

}  // namespace rk512::client
