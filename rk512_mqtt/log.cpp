/*
 * Formats a printf-style message, puts the program's name and the local time in milliseconds
 * before it, and sends it to standard error by write(), not stdio.
 */
#include "log.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace rk512::mqtt {

void log_line(const char* format, ...) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  // Longer messages are cut at 899 characters. With 35 for name and stamp and 1 for the newline, a
  // line has at most 935 bytes, so the newline always fits.
  char text[900];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  char line[1024];
  const int n = std::snprintf(line, sizeof line, "rk512_mqtt %s.%03ld %s\n", stamp,
                              now.tv_nsec / 1000000L, text);
  // One write a line: lines of two threads never mix.
  const char* p = line;
  std::size_t left =
      n < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(n), sizeof line - 1);
  while (left > 0) {
    const ssize_t written = write(STDERR_FILENO, p, left);
    if (written < 0) {
      // A signal came before any byte was written: try again.
      if (errno == EINTR) continue;
      return;
    }
    p += written;
    left -= static_cast<std::size_t>(written);
  }
}

}  // namespace rk512::mqtt
