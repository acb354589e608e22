// Helpers shared by the tests: private segments, the real server in a child
// process, scripted stand-ins, forked rows, and captured standard output.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "rk512_shm_layout.h"

namespace rk512::test {

// A directory of its own under the temp dir, removed with its content.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Bytes on a line, and their text for messages: "02 10 03", "(nothing)".
using Bytes = std::vector<std::uint8_t>;
std::string hex_bytes(const Bytes& bytes);

void write_file(const std::string& path, const std::string& content);
std::string read_file(const std::string& path);

// Whole milliseconds on the steady clock since start.
long ms_since(std::chrono::steady_clock::time_point start);

// Sleeps without signals (the library's nap owns SIGALRM).
void sleep_ms(int ms);
// Polls cond every millisecond until it holds or timeout_ms has passed.
bool wait_until(const std::function<bool()>& cond, int timeout_ms);

// The id of the segment under the key of key_path, or -1 when there is none.
int segment_id_of(const std::string& key_path);

// A segment that the test creates in the server's place, under a fresh key
// path, with IPC_CREAT | IPC_EXCL; always removed in the destructor.
class PrivateSegment {
 public:
  explicit PrivateSegment(std::size_t size = shm::kSegmentSize);
  ~PrivateSegment();
  PrivateSegment(const PrivateSegment&) = delete;
  PrivateSegment& operator=(const PrivateSegment&) = delete;

  const std::string& key_path() const { return key_path_; }
  // Writes an rc-file naming the key path (SHMNAME) plus extra lines.
  std::string write_rc(const std::string& extra_lines = "CLIENTDEBUG 0\n") const;
  int id() const { return id_; }
  unsigned char* base() const { return base_; }
  shm::SegmentView view() const { return shm::SegmentView(base_); }
  std::size_t size() const { return size_; }

  // What a server does at start: every block not allocated.
  void init_like_server() const;
  // What a server does on a grant: owner, buffer, auftr_art 0.
  void grant_block(int index, pid_t owner, std::int32_t data_offset, std::int32_t data_size) const;

 private:
  TempDir dir_;
  std::string key_path_;
  int id_ = -1;
  unsigned char* base_ = nullptr;
  std::size_t size_;
};

// A request as a client writes it into a job block.
struct HandRequest {
  char dwtyp = 'D';
  std::uint16_t dbnr = 100;
  std::int32_t dwnr = 0;
  std::int32_t dwanz = 10;
  std::uint8_t kmbyte = 255;
  std::uint8_t kmbit = 15;
  std::uint8_t cpu_nr = 0;
  std::int32_t raster = 1000;  // written for polls only
};

// Posts a request around the library, in the client's order: the fields,
// auftr_stat 0, the request code last.
void post_request(shm::BlockView block, std::uint8_t code, const HandRequest& request = {});

// The real rk512_server in a child process, on a private rc-file and key
// path. The constructor waits for its pidfile; the destructor stops it by
// its pid (SIGTERM, then SIGKILL after a bound) and removes the segment.
class ServerProcess {
 public:
  struct Options {
    std::vector<std::string> args = {"--simulate"};  // before the rc-file
    std::string rc_extra = "CLIENTDEBUG 0\n";        // lines after SHMNAME
    // When 0 or more, the server's standard error in place of the log file
    // (log() is then empty). Open it close-on-exec, as every descriptor
    // the server must not inherit.
    int stderr_fd = -1;
  };
  ServerProcess();
  explicit ServerProcess(const Options& options);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }
  const std::string& rc_file() const { return rc_file_; }
  const std::string& key_path() const { return key_path_; }
  const std::string& pidfile() const { return pidfile_; }
  std::string log() const;  // what the server wrote to standard error
  // Waits up to timeout_ms for text in the log: the server writes its lines
  // from a thread of its own, a little after the event.
  bool log_shows(const std::string& text, int timeout_ms = 2000) const;
  // The exit status of a server that ended before it was ready, else -1.
  int start_status() const { return start_status_; }

  // SIGTERM; waits up to timeout_ms for the exit; returns the exit status,
  // or -1 when it had to be killed.
  int stop(int timeout_ms = 5000);
  // Starts another server on the same rc-file; returns its exit status, or
  // -1 if it was still running after timeout_ms (it is then killed).
  int run_second(int timeout_ms = 5000) const;
  // Attaches the server's segment in this process (for hostile tests).
  unsigned char* attach() const;
  // SIGKILL and reap: the segment stays behind with the dead server's record.
  void kill_hard();
  // Starts the server again on the same rc-file and key path (after
  // kill_hard: it takes the segment over); true once it is ready.
  bool restart();

 private:
  void start();
  void remove_segment() const;
  Options options_;
  TempDir dir_;
  std::string key_path_, rc_file_, pidfile_, log_file_;
  pid_t pid_ = -1;
  int segment_id_ = -1;
  bool ready_ = false;
  int start_status_ = -1;
};

// Runs body in a forked child that ends with _exit: 0 when body returned and
// no gtest expectation failed in the child, 1 otherwise. Waits at most
// timeout_ms; returns the child's exit status or -1 after killing it.
int run_forked(const std::function<void()>& body, int timeout_ms = 60000);

// Starts body in a forked child that ends with _exit(body()); returns its
// pid at once. The caller waits for it (wait_child) and stops it on failure.
pid_t fork_child(const std::function<int()>& body);

// Children a test starts with fork_child: each one not yet waited for when
// the test leaves the scope (a failed ASSERT returns early) is killed by its
// pid and reaped.
class Children {
 public:
  Children() = default;
  ~Children();
  Children(const Children&) = delete;
  Children& operator=(const Children&) = delete;
  pid_t start(const std::function<int()>& body);
  // wait_child for one of them, which it forgets.
  int wait(pid_t pid, int timeout_ms);

 private:
  std::vector<pid_t> running_;
};

// A scripted stand-in server: script runs in a forked child.
class StandIn {
 public:
  explicit StandIn(const std::function<void()>& script);
  ~StandIn();  // kills the child if it still runs
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;
  pid_t pid() const { return pid_; }
  // Exit status of the script's child, or -1 (killed) after timeout_ms.
  int wait(int timeout_ms = 30000);

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Waits for a child with a bound; kills it with SIGKILL after timeout_ms.
// Returns its exit status, 128 + signal when killed by a signal, -1 on timeout.
int wait_child(pid_t pid, int timeout_ms);

// Captures what this process writes to descriptor fd meanwhile.
class OutputCapture {
 public:
  explicit OutputCapture(int fd);
  ~OutputCapture();
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;
  std::string finish();  // restores the descriptor and returns the bytes

 private:
  int fd_;
  int saved_fd_ = -1;
  int file_fd_ = -1;
  bool done_ = false;
  std::string path_;
};

// Standard output, the usual case.
class StdoutCapture : public OutputCapture {
 public:
  StdoutCapture() : OutputCapture(1) {}
};

}  // namespace rk512::test
