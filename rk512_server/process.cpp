#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace rk512::server {

namespace {

// /proc tells about the processes of our pid namespace only when it is the
// /proc of that namespace: /proc/self then names our own pid.
bool proc_is_ours() {
  char link[32] = {};
  const ssize_t n = readlink("/proc/self", link, sizeof link - 1);
  return n > 0 && std::atoi(link) == getpid();
}

// The state letter of /proc/PID/stat, or nothing when /proc cannot tell.
// It follows the last ')': the command name before it may hold any byte.
std::optional<char> proc_state(pid_t pid) {
  if (!proc_is_ours()) return std::nullopt;
  char path[40];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[512];
  ssize_t n = 0;
  do {
    n = read(fd, text, sizeof text);
  } while (n < 0 && errno == EINTR);
  close(fd);
  if (n <= 0) return std::nullopt;
  const std::string_view stat(text, static_cast<std::size_t>(n));
  const std::size_t paren = stat.rfind(')');
  if (paren == std::string_view::npos || paren + 2 >= stat.size() || stat[paren + 1] != ' ')
    return std::nullopt;
  return stat[paren + 2];
}

}  // namespace

bool process_alive(pid_t pid) {
  if (pid <= 0) return false;
  if (const std::optional<char> state = proc_state(pid)) return *state != 'Z' && *state != 'X';
  return kill(pid, 0) == 0 || errno != ESRCH;
}

}  // namespace rk512::server
