#include "pidfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace rk512::server {

namespace {

bool write_all(int fd, const char* text, std::size_t n) {
  while (n > 0) {
    const ssize_t written = write(fd, text, n);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text += written;
    n -= static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace

bool write_pidfile(const std::string& path, pid_t pid, std::string* error) {
  const std::string temporary = path + ".tmp." + std::to_string(pid);
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int create_error = errno;
    *error = "cannot create " + temporary + ": " + std::strerror(create_error);
    return false;
  }
  char line[32];
  const int length = std::snprintf(line, sizeof line, "%d\n", static_cast<int>(pid));
  const bool written = write_all(fd, line, static_cast<std::size_t>(length));
  const int write_error = errno;
  const bool closed = close(fd) == 0;
  const int close_error = errno;
  if (!closed || !written) {
    *error =
        "cannot write " + temporary + ": " + std::strerror(written ? close_error : write_error);
    unlink(temporary.c_str());
    return false;
  }
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    const int rename_error = errno;
    *error = "cannot rename " + temporary + " to " + path + ": " + std::strerror(rename_error);
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

bool remove_pidfile(const std::string& path, pid_t pid) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;  // gone already, or not ours to judge
  char text[32];
  ssize_t n = 0;
  do {
    n = read(fd, text, sizeof text);
  } while (n < 0 && errno == EINTR);
  close(fd);
  char own[32];
  const int length = std::snprintf(own, sizeof own, "%d\n", static_cast<int>(pid));
  if (n != length || std::memcmp(text, own, static_cast<std::size_t>(length)) != 0) return false;
  unlink(path.c_str());
  return true;
}

}  // namespace rk512::server
