// Internal interface of the client library: shared by its files, exported by
// none of them (everything here has hidden visibility and C++ linkage, so an
// application's own print or nap can never take the place of these).
#pragma once

#include <cstdint>

#include "rk512_client.h"
#include "rk512_shm_layout.h"

namespace rk512::client {

inline constexpr int kServerCount = 10;
inline constexpr int kEntryCount = 10;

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
int get_rk_shm(rk512_cstruct* record, const char* key_path);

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

// ---- transfers (transfer_*.cpp) ---------------------------------------------
int rkm_write_intern(int server_nr, unsigned char auftr_nr, const std::uint16_t* buffer,
                     char dwtyp, unsigned short dbnr, int dwnr, int dwanz,
                     unsigned char kmbyte, unsigned char kmbit, unsigned char cpu_nr,
                     int timeout_s, unsigned char* stat3964, unsigned char* stat512,
                     int auftr_art, unsigned char wait);
int rkm_fetch_intern(int server_nr, unsigned char auftr_nr, std::uint16_t* buffer,
                     char dwtyp, unsigned short dbnr, int dwnr, int dwanz,
                     unsigned char kmbyte, unsigned char kmbit, unsigned char cpu_nr,
                     int timeout_s, unsigned char* stat3964, unsigned char* stat512,
                     int auftr_art, unsigned char strt);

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

}  // namespace rk512::client
