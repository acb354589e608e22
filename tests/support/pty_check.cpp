/*
 * Tries openpty on the first call, closes both ends again at once, and keeps the outcome in a
 * static string for later calls.
 */
#include "pty_check.h"

#include <pty.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace rk512::test {

const std::string& pty_unavailable_reason() {
  static const std::string reason = [] {
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
      return std::string("openpty: ") + std::strerror(errno);
    close(master);
    close(slave);
    return std::string();
  }();
  return reason;
}

}  // namespace rk512::test
