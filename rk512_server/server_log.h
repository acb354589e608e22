// One line per event on standard error, stamped with the date and time.
// The lines go through a bounded queue to a writer thread of their own, so
// that a reader of standard error that stalls or has gone costs log lines,
// never service: a line that finds the queue full is dropped and counted,
// and the count is logged before the next line that gets through.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>

namespace rk512::server {

class Logger {
 public:
  // Room for the bursts of a busy pass (a reclaim of every block, say).
  static constexpr std::size_t kQueueLines = 256;
  // How long the destructor lets the writer finish the queued lines.
  static constexpr std::chrono::milliseconds kCloseWait{500};

  explicit Logger(bool verbose);  // starts the writer
  ~Logger();                      // close(kCloseWait)
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Always printed: start, grants, refusals, removals, reclaims, shutdown.
  void info(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  // Printed with --verbose only.
  void detail(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  // A line as it stands, without the stamp: the refusals to start.
  void plain(const std::string& line) const;
  bool verbose() const { return verbose_; }

  // Lets the writer finish the queued lines for at most wait, then stops it;
  // a writer still blocked on a stalled reader is left to the process's exit.
  // Lines logged afterwards are dropped. A second call does nothing.
  void close(std::chrono::milliseconds wait);

 private:
  struct Shared;
  void queue(std::string line) const;

  bool verbose_;
  std::shared_ptr<Shared> shared_;
  std::thread writer_;
};

}  // namespace rk512::server
