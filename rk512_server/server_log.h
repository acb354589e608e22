// One line per event on standard error, with a time stamp.
#pragma once

namespace rk512::server {

class Logger {
 public:
  explicit Logger(bool verbose) : verbose_(verbose) {}
  // Always printed: start, grants, refusals, removals, reclaims, shutdown.
  void info(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  // Printed with --verbose only.
  void detail(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  bool verbose() const { return verbose_; }

 private:
  bool verbose_;
};

}  // namespace rk512::server
