/*
 * Runs the simulator as a child, reads its standard output line by line through a pipe and sends
 * its standard error to a log file. Requests go out as signals and answers come back as text:
 * after SIGUSR1 or SIGTERM, read_counts gathers the reply through read_line, which keeps
 * unfinished text in pending_ between calls. LineEnd works apart from that and moves raw bytes
 * over a tty descriptor.
 */
#include "plcsim_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>

#ifndef RK512_PLCSIM_PATH
#define RK512_PLCSIM_PATH "rk512_plcsim"
#endif

namespace rk512::test {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative timeout as "wait forever"; with 0 it only looks and
// returns.
int ms_left(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

// Payload 10 05 becomes 10 10 05 10 03 and then 16: the doubled 10s cancel out, and 05 ^ 10 ^ 03
// is 16. The check byte itself is not doubled.
Bytes wire_frame(const Bytes& payload) {
  Bytes wire;
  for (const std::uint8_t b : payload) {
    wire.push_back(b);
    if (b == 0x10) wire.push_back(0x10);
  }
  wire.push_back(0x10);
  wire.push_back(0x03);
  std::uint8_t bcc = 0;
  for (const std::uint8_t b : wire) bcc ^= b;
  wire.push_back(bcc);
  return wire;
}

// ---- PlcsimProcess ----------------------------------------------------------------

PlcsimProcess::PlcsimProcess(const std::vector<std::string>& args) {
  link_ = dir_.file("line");
  log_file_ = dir_.file("plcsim.log");
  std::vector<std::string> argv_text = {RK512_PLCSIM_PATH, "--pty", link_};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers go into the strings of argv_text, which must not change or grow from here until
  // execv.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2];
  // Close-on-exec drops both pipe ends at execv; the copy that dup2 makes on descriptor 1 does not
  // inherit the flag and stays open.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::fflush(stdout);
  std::fflush(stderr);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    dup2(fds[1], 1);
    const int log = open(log_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (log >= 0) dup2(log, 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  ::close(fds[1]);
  // With the parent's write end closed, a read can report end of file once the child is gone.
  out_fd_ = fds[0];
  ready_ = wait_ready(10000);
}

PlcsimProcess::~PlcsimProcess() {
  stop();
  if (out_fd_ >= 0) ::close(out_fd_);
}

std::string PlcsimProcess::log() const {
  return read_file(log_file_);
}

// An empty result means timeout, end of file, a read error or a blank line; the callers treat them
// all as the end of input.
std::string PlcsimProcess::read_line(int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Lines already buffered are handed out before any poll, even when the deadline has passed,
    // since one read may bring several.
    if (const std::size_t nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    pollfd p{out_fd_, POLLIN, 0};
    if (out_fd_ < 0 || poll(&p, 1, ms_left(deadline)) <= 0) return {};
    char chunk[1024];
    const ssize_t n = ::read(out_fd_, chunk, sizeof chunk);
    if (n <= 0) return {};
    pending_.append(chunk, static_cast<std::size_t>(n));
  }
}

bool PlcsimProcess::wait_ready(int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (pid_ > 0) {
    const std::string line = read_line(ms_left(deadline));
    if (line.empty()) return false;
    // "ready pty LINK SLAVE"
    const std::string head = "ready pty " + link_ + " ";
    // Other lines are skipped. For link /tmp/d/line, "ready pty /tmp/d/line /dev/pts/5" leaves
    // "/dev/pts/5" in slave_.
    if (line.rfind(head, 0) == 0) {
      slave_ = line.substr(head.size());
      return true;
    }
  }
  return false;
}

std::string PlcsimProcess::read_counts(int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string text;
  for (;;) {
    const std::string line = read_line(ms_left(deadline));
    if (line.empty()) return text;
    // A new "received:" line drops whatever was collected before it, so the text starts with the
    // latest report; "line:" ends it. On a timeout the part read so far is returned.
    if (line.rfind("received:", 0) == 0) text.clear();
    text += line + "\n";
    if (line.rfind("line:", 0) == 0) return text;
  }
}

std::string PlcsimProcess::counts(int timeout_ms) {
  if (pid_ <= 0) return {};
  kill(pid_, SIGUSR1);
  return read_counts(timeout_ms);
}

std::string PlcsimProcess::counts_showing(const std::string& text, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string seen;
  // The deadline is checked after a request, so at least one is made even with a timeout of 0.
  do {
    seen = counts();
  } while (seen.find(text) == std::string::npos && Clock::now() < deadline);
  return seen;
}

std::string PlcsimProcess::stop(int timeout_ms) {
  if (pid_ <= 0) return {};
  kill(pid_, SIGTERM);
  // The counts are read before the child is reaped; wait_child then gets a bound of its own.
  // Setting pid_ to -1 makes the destructor's later stop do nothing.
  const std::string text = read_counts(timeout_ms);
  wait_child(pid_, timeout_ms);
  pid_ = -1;
  return text;
}

// ---- LineEnd ----------------------------------------------------------------------

LineEnd::LineEnd(const std::string& path) {
  fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) return;
  termios t{};
  if (tcgetattr(fd_, &t) == 0) {
    // Without raw mode the tty would echo input, wait for whole lines and treat bytes such as 0x03
    // as control characters.
    cfmakeraw(&t);
    tcsetattr(fd_, TCSANOW, &t);
  }
}

LineEnd::~LineEnd() {
  close();
}

void LineEnd::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void LineEnd::send(const Bytes& bytes) const {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else {
      // The descriptor is non-blocking when opened by path, so a full line makes write fail at
      // once; wait up to a second for room, then give up on the rest.
      pollfd p{fd_, POLLOUT, 0};
      if (poll(&p, 1, 1000) <= 0) return;
    }
  }
}

Bytes LineEnd::receive(std::size_t n, int timeout_ms) const {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  Bytes got;
  while (got.size() < n) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms_left(deadline)) <= 0) break;
    std::uint8_t chunk[512];
    // Never reads past n, so bytes that follow stay in the line for the next receive.
    const ssize_t r = ::read(fd_, chunk, std::min(sizeof chunk, n - got.size()));
    if (r <= 0) break;
    got.insert(got.end(), chunk, chunk + r);
  }
  return got;
}

}  // namespace rk512::test
