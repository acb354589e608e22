// The controller simulator in a child process, and a raw end of a line that
// a test writes bytes to and reads bytes from: the pieces of the tests that
// put the simulator (and, end to end, the server) on a pseudo-terminal.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "test_support.h"

namespace rk512::test {

// What goes on the wire for a block's payload after the handshake: each
// 0x10 doubled, DLE ETX, and the XOR of all of it. Written here apart from
// the line library, so that a mistake there does not cancel out.
Bytes wire_frame(const Bytes& payload);

// rk512_plcsim --pty LINK ARGS..., started in a temp dir of its own. The
// constructor waits for its readiness line; the destructor stops it by its
// pid (SIGTERM, then SIGKILL after a bound).
class PlcsimProcess {
 public:
  explicit PlcsimProcess(const std::vector<std::string>& args);
  ~PlcsimProcess();
  PlcsimProcess(const PlcsimProcess&) = delete;
  PlcsimProcess& operator=(const PlcsimProcess&) = delete;

  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }
  // The symlink to the slave, and the slave the last readiness line named.
  const std::string& link() const { return link_; }
  const std::string& slave() const { return slave_; }
  std::string file(const std::string& name) const { return dir_.file(name); }
  std::string log() const;  // its standard error

  // Waits for the next readiness line (after a hang-up); false after the bound.
  bool wait_ready(int timeout_ms = 10000);
  // SIGUSR1, and the three lines of counts it prints.
  std::string counts(int timeout_ms = 5000);
  // Asks for the counts until they show text (the last byte a test wrote
  // may still be on its way); the last counts seen.
  std::string counts_showing(const std::string& text, int timeout_ms = 3000);
  // SIGTERM; the counts it prints at exit ("" when it had to be killed).
  std::string stop(int timeout_ms = 5000);

 private:
  std::string read_line(int timeout_ms);
  std::string read_counts(int timeout_ms);
  TempDir dir_;
  std::string link_, slave_, log_file_;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string pending_;  // read from its standard output, not yet a whole line
  bool ready_ = false;
};

// A raw end of a line: the slave of the simulator's pseudo-terminal opened
// through its link, or any other tty.
class LineEnd {
 public:
  explicit LineEnd(const std::string& path);
  explicit LineEnd(int fd) : fd_(fd) {}  // takes the descriptor over
  ~LineEnd();
  LineEnd(const LineEnd&) = delete;
  LineEnd& operator=(const LineEnd&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void send(const Bytes& bytes) const;
  // Up to n bytes, or what came before timeout_ms ran out.
  Bytes receive(std::size_t n, int timeout_ms = 3000) const;
  void close();

 private:
  int fd_ = -1;
};

}  // namespace rk512::test
