#include "pidfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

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

std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The rename is durable once the directory is: a reader after a crash finds
// the old pidfile or the new one, never none. Best effort; the file is
// complete either way.
void sync_directory(const std::string& path) {
  const int fd = open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

std::string system_error(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
}

}  // namespace

bool write_pidfile(const std::string& path, pid_t pid, std::string* error) {
  // A name nobody can guess, created exclusively (mkostemp: O_CREAT |
  // O_EXCL): a link planted under a predictable name would have the server
  // write wherever it points, as root a file of root's.
  std::string pattern = path + ".XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    *error = system_error("cannot create a temporary file " + pattern + " for the pidfile", errno);
    return false;
  }
  const std::string temporary = name.data();
  const auto failed = [&](const std::string& what, int cause) {
    *error = system_error(what, cause);
    unlink(temporary.c_str());
    return false;
  };
  char line[32];
  const int length = std::snprintf(line, sizeof line, "%d\n", static_cast<int>(pid));
  // mkostemp makes it 0600; scripts of other users read the pid.
  if (fchmod(fd, 0644) != 0 || !write_all(fd, line, static_cast<std::size_t>(length)) ||
      fsync(fd) != 0) {
    const int write_error = errno;
    close(fd);
    return failed("cannot write " + temporary, write_error);
  }
  if (close(fd) != 0) return failed("cannot write " + temporary, errno);
  // rename replaces whatever is at path, a symbolic link included, and never
  // follows it.
  if (rename(temporary.c_str(), path.c_str()) != 0)
    return failed("cannot rename " + temporary + " to " + path, errno);
  sync_directory(path);
  return true;
}

bool remove_pidfile(const std::string& path, pid_t pid) {
  // Not through a link, and never waiting on a pipe put in its place.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;  // gone already is fine; anything else is not ours
  struct stat st {};
  char text[32];
  ssize_t n = -1;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    do {
      n = read(fd, text, sizeof text);
    } while (n < 0 && errno == EINTR);
  }
  close(fd);
  char own[32];
  const int length = std::snprintf(own, sizeof own, "%d\n", static_cast<int>(pid));
  if (n != length || std::memcmp(text, own, static_cast<std::size_t>(length)) != 0) return false;
  unlink(path.c_str());
  return true;
}

}  // namespace rk512::server
