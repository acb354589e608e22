// rk512 status: the server's published state and its job blocks, read from a
// read-only attach of the segment that lasts only as long as the copy.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "rk512_shm_layout.h"

namespace rk512::tool {

// The segment's key path from the rc-file, read the way the client library
// reads it: SHMNAME, else PORT, the last line of each winning; an unknown key
// or a key without its value fails the file. Returns 0, or the library's
// set-up code RK512_RC_NOT_FOUND or RK512_RC_ERROR; a file that cannot be
// read, is no regular file or is too large also says so in *refusal. *port,
// if asked for, is the PORT value alone ("" without one).
int read_key_path(const std::string& rc_file, std::string* key_path, std::string* refusal = nullptr,
                  std::string* port = nullptr);

// One job block that is handed out, each field read once: a block that
// changes meanwhile may show fields of two moments.
struct BlockInfo {
  int index = 0;
  std::uint8_t auftr_art = 0;
  pid_t owner_pid = 0;
  bool owner_alive = false;
  char dwtyp = 0;
  std::uint16_t dbnr = 0;
  std::int32_t dwnr = 0;
  std::int32_t dwanz = 0;
  std::int32_t raster = 0;
  std::int32_t data_offset = 0;
  std::int32_t data_size = 0;
  std::int8_t auftr_stat = 0;
  std::uint8_t stat3964 = 0;
  std::uint8_t stat512 = 0;
};

enum class ServerState {
  kRunning,
  kShuttingDown,  // it has told the clients (server_stat -100)
  kGone,          // no segment under the key, or its server has died
};

struct Snapshot {
  ServerState state = ServerState::kGone;
  bool segment = false;  // a segment of the server was found under the key
  int segment_id = -1;
  int attached = 0;  // processes attached before this look, the server included
  pid_t server_pid = 0;
  bool status_published = false;   // the server writes a status set
  bool status_consistent = false;  // and a whole one was read
  shm::StatusWords words{};
  pid_t link_pid = 0;             // the client the link exchange serves; 0: none
  std::vector<BlockInfo> blocks;  // handed out, by index
  // When the look was taken, for rates between two looks.
  std::chrono::steady_clock::time_point taken{};
  std::time_t wall = 0;  // seconds since 1970
};

// Seconds since 1970 as local time: "2025-03-04 08:15:00 +0100".
std::string time_text(std::uint32_t seconds);

// The set's fields past layout 1 (busy time, last error) are published.
bool has_layout2(const Snapshot& snapshot);

enum class Look {
  kTaken,      // *snapshot holds what the segment showed
  kNoSegment,  // no segment under the key: no server runs
  kFailed,     // it cannot be attached, or it is no segment of the server
};

// The segment of id attached with SHM_RDONLY: a store through the address
// faults. nullptr with errno set when it fails.
unsigned char* attach_read_only(int id);

// Attaches the segment under key read-only (SHM_RDONLY), copies what it
// shows and detaches at once, so that a server's shutdown, which waits for
// the detaches, is never held up.
Look take_snapshot(key_t key, Snapshot* snapshot, std::string* error);

// The whole view as lines of text, each with its newline; the rates over
// the time since earlier, a look before at the same server, or without one
// since the server's start.
std::string status_text(const Snapshot& snapshot, const std::string& key_path,
                        const Snapshot* earlier = nullptr);
// One JSON object, without a newline. Texts are UTF-8; a field the server
// cannot fill is null.
std::string status_json(const Snapshot& snapshot, const std::string& key_path);

}  // namespace rk512::tool
