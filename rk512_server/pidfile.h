// The pidfile, by which scripts and tests learn that the server is ready.
#pragma once

#include <sys/types.h>

#include <string>

namespace rk512::server {

// Writes "pid\n" (mode 0644) to a temporary file of a name nobody can guess,
// created exclusively beside path, syncs it and renames it onto path (which
// replaces a symbolic link there and never follows it), so that a reader
// never sees a partial file. False with *error on failure.
bool write_pidfile(const std::string& path, pid_t pid, std::string* error);

// Removes path while it is a regular file that still holds "pid\n": a
// server started meanwhile may have written its own pid there. False when
// path names another process or is no longer such a file (a symbolic link
// put there, say) and is left in place; a missing file is fine.
bool remove_pidfile(const std::string& path, pid_t pid);

}  // namespace rk512::server
