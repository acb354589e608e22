// Static state of the library shared by all its files: the connection table,
// the port name, and the exported variables.
#include <cstdio>

#include "client_internal.h"

extern "C" {
RK512_API int debug = 0;
RK512_API int shm_size = rk512::shm::kSegmentSize;
RK512_API int shm_auftr_blocks_anz = rk512::shm::kBlockCount;
RK512_API int shm_data_size = rk512::shm::kDataSize;

RK512_API rk512_cstruct* getserver(int server_nr) {
  if (server_nr < 0 || server_nr >= rk512::client::kServerCount) return nullptr;
  return &rk512::client::rk512_cstruct_array[server_nr];
}
}

namespace rk512::client {

rk512_cstruct rk512_cstruct_array[kServerCount];
int segment_ids[kServerCount] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
char portname[127];
LookHook look_hook = nullptr;
StoreHook store_hook = nullptr;

void print(const char* text) {
  if (debug > 1) std::printf("%s", text);
}

}  // namespace rk512::client
