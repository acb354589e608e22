// Internal interface of the client library: shared by its files, exported by
// none of them (everything here has hidden visibility and C++ linkage, so an
// application's own print or nap can never take the place of these).
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "rk512_client.h"
#include "rk512_shm_layout.h"

namespace rk512::client {

inline constexpr int kServerCount = 10;
inline constexpr int kEntryCount = 10;

// ---- result codes ------------------------------------------------------------
// The library returns the public RK512_* codes. Those that the server writes
// into the segment are the layout's values, so the two must agree.
static_assert(RK512_OK == shm::kPending);
static_assert(RK512_FETCH_DONE == shm::kFetchDone && RK512_FETCH_FAILED == shm::kFetchFailed);
static_assert(RK512_WRITE_DONE == shm::kWriteDone && RK512_WRITE_FAILED == shm::kWriteFailed);
static_assert(RK512_POLL_DATA == shm::kPollData && RK512_POLL_FAILED == shm::kPollFailed);
static_assert(RK512_SHUTDOWN == shm::kShutdown);
static_assert(RK512_ANSWER_OFFSET == shm::kRefusalBase);
static_assert(RK512_NO_FREE_BLOCK == shm::kRefusedNoBlock - shm::kRefusalBase);
static_assert(RK512_NO_BUFFER == shm::kRefusedNoBuffer - shm::kRefusalBase);

// ---- connection table (connection_table.cpp) -----------------------------
extern rk512_cstruct rk512_cstruct_array[kServerCount];
extern char portname[127];  // PORT of the rc-file, at most 126 characters

// Trace line of the exchange machines: printed with "%s" when debug > 1.
void print(const char* text);

// ---- rc-file (rcfile.cpp) ---------------------------------------------------
int read_rcfile(const char* path, char* shm_name);
int eval_rcfile(char* line, char* shm_name);
int rc_fatal(const char* name, const char* text, const char* value);
int rc_set(const char* label, const char* text, const char* value);

// ---- attach (connection.cpp) ------------------------------------------------
// Attaches the segment of key_path to the record; its id goes to segment_id.
int get_rk_shm(rk512_cstruct* record, const char* key_path, int* segment_id);
// The segment id of each record's last attach: which records share a segment.
extern int segment_ids[kServerCount];

// ---- timers and naps (timers.cpp) -------------------------------------------
// Seconds to milliseconds, saturated at both ends of int.
int ms_from_seconds(int seconds);
void timer_set(rk_timer* timer, int ms);
int timer_read(rk_timer* timer);
int timer_wait(rk_timer* timer, int ms);
void nap(int ms);
void nap_exit(int signal_number);

// Clock seam for tests: the source of the 32-bit tick value (100 per second).
// nullptr restores the process-times clock.
using TickSource = std::uint32_t (*)();
void set_tick_source(TickSource source);

// ---- job slots (link.cpp, release.cpp) ----------------------------------------
int get_rk_link(unsigned char* shm, int bufsize, int pid, int link_timeout, int timeout_s);
int rm_auftr(int server_nr, int block_index, int timeout_s);

// ---- ringing the server (ring.cpp) -------------------------------------------
// Right after a store that the server waits for (a request code with the own
// flag down again, a removal, each link step of ours): wakes the server.
// Outside the store seam: the wake fields are no part of the exchanges.
void ring_server(shm::SegmentView segment);
// Once a grant of block is read: the block's requests will be rung, so the
// server need not look for them on its own.
void mark_ringing(shm::SegmentView segment, int block, std::int32_t pid);

// ---- transfers (transfer_*.cpp) ---------------------------------------------
int rkm_write_intern(int server_nr, unsigned char auftr_nr, const std::uint16_t* buffer, char dwtyp,
                     unsigned short dbnr, int dwnr, int dwanz, unsigned char kmbyte,
                     unsigned char kmbit, unsigned char cpu_nr, int timeout_s,
                     unsigned char* stat3964, unsigned char* stat512, int auftr_art,
                     unsigned char wait);
int rkm_fetch_intern(int server_nr, unsigned char auftr_nr, std::uint16_t* buffer, char dwtyp,
                     unsigned short dbnr, int dwnr, int dwanz, unsigned char kmbyte,
                     unsigned char kmbit, unsigned char cpu_nr, int timeout_s,
                     unsigned char* stat3964, unsigned char* stat512, int auftr_art,
                     unsigned char strt);

// ---- looks at the segment ---------------------------------------------------
// Every read of a byte that the server writes goes through look(), so that a
// test can change the segment at the N-th look from inside the process: some
// moments lie between two steps without a nap and cannot be hit reliably by
// another process. The hook gets the address of the field about to be read.
using LookHook = void (*)(const unsigned char* field);
extern LookHook look_hook;

template <typename T>
T look(shm::Field<T> field) {
  if (look_hook != nullptr) look_hook(field.address());
  return field.load();
}

// ---- stores to the segment --------------------------------------------------
// Every store of the library into the segment goes through put() or
// put_words(), so that a test can see the stores one by one, in their order:
// where the order is the point (the request code after the request fields,
// the fields after the own flag is down) a look between two stores cannot
// tell. The hook gets the address of the field just written (of the buffer
// for words), right after the store.
using StoreHook = void (*)(const unsigned char* field);
extern StoreHook store_hook;

template <typename T>
void put(shm::Field<T> field, std::type_identity_t<T> value) {
  field.store(value);
  if (store_hook != nullptr) store_hook(field.address());
}

inline void put_words(unsigned char* buffer, const void* words, std::size_t bytes) {
  shm::copy_to_segment(buffer, words, bytes);
  if (store_hook != nullptr) store_hook(buffer);
}

inline bool shutting_down(shm::SegmentView segment) {
  return look(segment.server_stat()) == shm::kShutdown;
}

// The block's buffer as the server describes it at this moment, each field
// read once: null when it does not lie inside the data area or holds fewer
// than bytes. Computed in 64 bits, so that no field can wrap into a pass.
inline unsigned char* block_buffer(shm::SegmentView segment, shm::BlockView block,
                                   std::int64_t bytes) {
  const std::int32_t data_offset = look(block.data_offset());
  const std::int32_t data_size = look(block.data_size());
  if (!shm::buffer_inside_data_area(data_offset, data_size) || data_size < bytes) return nullptr;
  return segment.data_area() + data_offset;
}

// ---- the waiting loop of every exchange ---------------------------------------
// Runs the machine's steps, one a pass, while time is left (no timer: no
// limit), the machine has not ended and the server does not shut down.
// Afterwards the shutdown wins over the timeout, the timeout over the
// machine's own result, also when the machine ended in the last pass.
// Machine: ended(), run_step(), leave() (what every exit must undo) and
// result().
template <typename Machine>
int run_exchange(Machine& machine, shm::SegmentView segment, rk_timer* timer) {
  while ((timer == nullptr || timer_read(timer) > 0) && !machine.ended() && !shutting_down(segment))
    machine.run_step();
  machine.leave();
  if (shutting_down(segment)) return RK512_SHUTDOWN;
  if (timer != nullptr && timer_read(timer) <= 0) return RK512_TIMEOUT;
  return machine.result();
}

}  // namespace rk512::client
