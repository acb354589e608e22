// Whether another process still runs: the one question by which the server
// decides over dead clients' blocks, the link exchange and a dead server's
// segment.
#pragma once

#include <sys/types.h>

namespace rk512::server {

// False for a process that has died, also while its parent has not reaped
// it yet: its state in /proc/PID/stat is Z (zombie) or X (dead). Where /proc
// cannot tell, true unless kill(pid, 0) says there is no such process (EPERM
// is alive).
bool process_alive(pid_t pid);

}  // namespace rk512::server
