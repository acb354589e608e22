/*
 * Sends one datagram to a Unix socket and reports the result as a value, with a text on failure.
 * notify_ready takes the socket's name from the environment, passes it to notify_socket and only
 * logs the outcome. Each call opens and closes its own socket, so nothing is kept between calls.
 */
#include "notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace rk512::server {

NotifyResult notify_socket(const char* socket_name, const std::string& message,
                           std::string* error) {
  if (socket_name == nullptr || *socket_name == '\0') return NotifyResult::kNotAsked;
  const std::size_t length = std::strlen(socket_name);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path needs its terminating NUL in sun_path; an abstract name does not.
  const bool abstract = socket_name[0] == '@';
  if (!abstract && socket_name[0] != '/') {
    *error = std::string("NOTIFY_SOCKET is neither a path nor an abstract name: ") + socket_name;
    return NotifyResult::kFailed;
  }
  // With a 108-byte sun_path, as on Linux, a path may have 107 bytes and an abstract name 108, its
  // '@' included.
  if (length + (abstract ? 0 : 1) > sizeof address.sun_path) {
    *error = std::string("NOTIFY_SOCKET is too long: ") + socket_name;
    return NotifyResult::kFailed;
  }
  std::memcpy(address.sun_path, socket_name, length);
  if (abstract) address.sun_path[0] = '\0';
  // An abstract name ends where this length says, so spare zero bytes must not be counted: past
  // the offset, "@ab" gives 3 and "/ab" gives 4.
  const auto address_length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + (abstract ? 0 : 1));

  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("cannot make a socket: ") + std::strerror(errno);
    return NotifyResult::kFailed;
  }
  ssize_t sent = -1;
  do {
    sent = sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                  reinterpret_cast<const sockaddr*>(&address), address_length);
  } while (sent < 0 && errno == EINTR);
  // close() may overwrite errno, so the value for the message is kept first.
  const int saved_errno = errno;
  close(fd);
  if (sent < 0) {
    *error = std::string("cannot send to ") + socket_name + ": " + std::strerror(saved_errno);
    return NotifyResult::kFailed;
  }
  return NotifyResult::kSent;
}

void notify_ready(const Logger& log) {
  std::string error;
  switch (notify_socket(std::getenv("NOTIFY_SOCKET"), "READY=1", &error)) {
    case NotifyResult::kNotAsked:
      break;
    case NotifyResult::kSent:
      log.detail("readiness sent to the service manager");
      break;
    case NotifyResult::kFailed:
      log.info("cannot tell the service manager of readiness: %s", error.c_str());
      break;
  }
}

}  // namespace rk512::server
