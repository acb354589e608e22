// Attaching to the server's segment and detaching from it.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>

#include "client_internal.h"
#include "job_steps.h"

namespace rk512::client {

namespace {

constexpr int kSegmentMode = 0644;
unsigned char* const kFailedAttach = reinterpret_cast<unsigned char*>(-1);

void free_entries(rk512_cstruct* record) {
  for (rk512_cauftr& entry : record->auftr) {
    entry.shm_auftr_nr = -1;
    entry.funktion = kNoFunction;
    entry.schritt = kNoJob;
    entry.dst = nullptr;
  }
}

// A release code as the detach reports it: -10 and below pass unchanged,
// -1 to -9 move down by ten.
int detach_code(int release_code) {
  return release_code <= -10 ? release_code : release_code - 10;
}

void progress(const char* line) {
  if (debug != 0) std::printf("%s", line);
}

}  // namespace

int get_rk_shm(rk512_cstruct* record, const char* key_path, int* segment_id) {
  // A missing key path must not turn into key -1, which could name a
  // segment of somebody else.
  const key_t key = ftok(key_path, shm::kKeyProjectId);
  if (key == static_cast<key_t>(-1)) {
    std::perror("RK512-Client get");
    return 1;
  }
  // The layout's own size, not the exported variable: an application that
  // changes shm_size must not get a segment too small for the blocks.
  const int id = shmget(key, shm::kSegmentSize, kSegmentMode);
  if (id < 0) {
    std::perror("RK512-Client get");
    return 1;
  }
  record->shm_ptr = static_cast<unsigned char*>(shmat(id, nullptr, 0));
  if (record->shm_ptr == kFailedAttach) {
    std::perror("RK512-Client shmat");
    return 1;
  }
  *segment_id = id;
  return 0;
}

}  // namespace rk512::client

using namespace rk512::client;

extern "C" {

RK512_API int rk512m_open_shm(int server_nr, const char* rcfile, int link_timeout) {
  rk512_cstruct* record = getserver(server_nr);
  if (record == nullptr) return RK512_BAD_SERVER_NR;

  if (debug != 0) std::printf("Auswertung rc-file %s..\n", rcfile);
  const int rc_result = read_rcfile(rcfile, record->shm_name);
  if (rc_result != 0) return rc_result;
  progress("Auswertung rc-file Ende\n");

  record->open = 0;
  progress("get_rk_shm ..\n");
  if (get_rk_shm(record, record->shm_name, &segment_ids[server_nr]) != 0) return RK512_NO_SEGMENT;
  progress("get_rk_shm ENDE\n");

  record->open = 1;
  record->pid = getpid();
  free_entries(record);
  record->link_timeout = link_timeout;
  progress("rk512_open_shm ende\n");
  return RK512_OK;
}

RK512_API int rk512m_close_shm(int server_nr, int timeout_s) {
  rk512_cstruct* record = getserver(server_nr);
  if (record == nullptr) return RK512_BAD_SERVER_NR;
  if (record->open == 0) return RK512_OK;

  int result = RK512_OK;
  for (int auftr_nr = 0; auftr_nr < kEntryCount; ++auftr_nr) {
    if (record->auftr[auftr_nr].shm_auftr_nr < 0) continue;
    std::printf("Freigabe von Auftrag %i\n", auftr_nr);
    const int code = rk512m_close_auftr(server_nr, auftr_nr, timeout_s);
    if (code < 0) result = detach_code(code);
  }
  shmdt(record->shm_ptr);
  record->open = 0;
  return result;
}

RK512_API void print_stru(void) {
  const rk512_cstruct* record = getserver(0);
  std::printf("rk512_cstruct: ---------------\n");
  std::printf("*shm_ptr = %" PRIdPTR "\n", reinterpret_cast<std::intptr_t>(record->shm_ptr));
  std::printf("open = %i  pid = %i\n", record->open, record->pid);
  for (int auftr_nr = 0; auftr_nr < kEntryCount; ++auftr_nr) {
    std::printf("auftr[%i].shm_auftr_nr = %i\n", auftr_nr, record->auftr[auftr_nr].shm_auftr_nr);
  }
  std::printf("---------------\n");
}

}  // extern "C"
