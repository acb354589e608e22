// Why the library could not attach the server's segment, told in words: its
// own text ("keine Verbindung zu shared memory moeglich") is all it says.
// The tool looks for itself, with a shmget of its own that asks for no
// access, so that the library's codes and texts stay as they are.
#pragma once

#include <sys/types.h>

#include <string>

namespace rk512::tool {

// The cause for a user of rc_file whose key path is key_path (what the
// library read, getserver(n)->shm_name): no key path, a key path that is
// not there, no server running, a segment of a group the user is not in, a
// segment too small to be the server's. Empty when the library's look
// would find the segment now.
std::string attach_hint(const std::string& rc_file, const std::string& key_path);

// The name of group gid, or its number when it has none.
std::string group_name(gid_t gid);

// The group of the segment id: from shmctl IPC_STAT when the segment may be
// read, else from /proc/sysvipc/shm; false when neither tells.
bool segment_group(int id, gid_t* gid);

}  // namespace rk512::tool
