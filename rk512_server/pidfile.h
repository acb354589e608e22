// The pidfile, by which scripts and tests learn that the server is ready.
#pragma once

#include <sys/types.h>

#include <string>

namespace rk512::server {

// Writes "pid\n" to a temporary file beside path and renames it onto path,
// so that a reader never sees a partial file. False with *error on failure.
bool write_pidfile(const std::string& path, pid_t pid, std::string* error);

// Removes path while it still holds "pid\n": a server started meanwhile may
// have written its own pid there. False when path names another process
// and is left in place; a missing file is fine.
bool remove_pidfile(const std::string& path, pid_t pid);

}  // namespace rk512::server
