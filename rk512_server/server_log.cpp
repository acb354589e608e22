#include "server_log.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace rk512::server {

namespace {

void vlog(const char* format, va_list args) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
  char line[512];
  std::vsnprintf(line, sizeof line, format, args);
  // One fprintf per line, so that lines of the worker and the loop never mix.
  std::fprintf(stderr, "rk512_server %s.%03ld %s\n", stamp, now.tv_nsec / 1000000L, line);
}

}  // namespace

void Logger::info(const char* format, ...) const {
  va_list args;
  va_start(args, format);
  vlog(format, args);
  va_end(args);
}

void Logger::detail(const char* format, ...) const {
  if (!verbose_) return;
  va_list args;
  va_start(args, format);
  vlog(format, args);
  va_end(args);
}

}  // namespace rk512::server
