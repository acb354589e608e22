// The controller's end of the line for end-to-end tests of the server: a
// fresh pseudo-terminal pair, a scripted partner that checks the exact
// bytes it receives and replies exact bytes, and a passive controller with
// a memory image for the longer paths. Neither uses the server's line code:
// the bytes of the scripted partner are written out in the tests, and the
// memory partner has a small framing of its own, so that a mistake made on
// both sides cannot cancel out.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"

namespace rk512::test {

Bytes operator+(Bytes a, const Bytes& b);

// A pseudo-terminal pair. The server opens the slave by its name (or by a
// symlink to it); the test keeps only the master, so that closing the
// master hangs the line up.
class PtyPair {
 public:
  PtyPair();
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  const std::string& slave_name() const { return slave_name_; }
  int master() const { return master_; }
  // The partner's end goes away: the server's side of the line hangs up.
  void close_master();
  // Points link at this pair's slave, replacing what link was, in one rename.
  void link_as(const std::string& link) const;

 private:
  int master_ = -1;
  std::string slave_name_;
};

// The partner's side of the exchange, byte for byte, on any descriptor (a
// pty master or an accepted socket).
class ScriptedPartner {
 public:
  explicit ScriptedPartner(int fd) : fd_(fd) {}

  // The next bytes from the server are exactly these (within bound_ms).
  ::testing::AssertionResult expect(const Bytes& bytes, int bound_ms = 5000);
  // Nothing at all comes from the server for quiet_ms.
  ::testing::AssertionResult expect_quiet(int quiet_ms);
  void send(const Bytes& bytes);
  // Bytes received beyond what was expected so far.
  const Bytes& unread() const { return buffer_; }

 private:
  bool fill(std::size_t count, int bound_ms);
  int fd_;
  Bytes buffer_;
};

// A passive controller in a child process of its own: answers the server's
// SEND and FETCH telegrams (with continuations) from a memory image of
// DB and DX blocks of 2048 words each, all 0 at start. It never starts a
// telegram itself and has high priority. A FETCH reply carries at most
// reply_words words per telegram (below 64 a partner that breaks the rule
// of full telegrams).
class MemoryPartner {
 public:
  struct Options {
    int reply_words = 64;
    bool bcc = true;  // 3964R; false: plain 3964
  };
  MemoryPartner(int fd, const Options& options);
  explicit MemoryPartner(int fd) : MemoryPartner(fd, Options{}) {}
  ~MemoryPartner();  // stops the child by its pid
  MemoryPartner(const MemoryPartner&) = delete;
  MemoryPartner& operator=(const MemoryPartner&) = delete;

 private:
  pid_t pid_ = -1;
};

// A client in a child process of its own, for tests whose partner runs in
// the test's thread (the client library's naps own SIGALRM of the process
// they run in). The body reports through say() and waits for the test's
// word through hear(); the test reads the one with next() and gives the
// other with tell().
class ClientChild {
 public:
  using Say = std::function<void(const std::string&)>;
  using Hear = std::function<std::string()>;
  explicit ClientChild(const std::function<void(const Say&, const Hear&)>& body);
  ~ClientChild();  // kills the child if it still runs
  ClientChild(const ClientChild&) = delete;
  ClientChild& operator=(const ClientChild&) = delete;

  // The next line the body said, or nullopt when the body ended or the
  // bound passed.
  std::optional<std::string> next(int bound_ms = 10000);
  void tell(const std::string& line);
  // Exit status of the child (0: the body returned), -1 after the bound.
  int wait(int bound_ms = 10000);

 private:
  pid_t pid_ = -1;
  int from_child_ = -1;
  int to_child_ = -1;
  std::string pending_;
  bool reaped_ = false;
};

}  // namespace rk512::test
