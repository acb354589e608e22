/*
 * Plays the far end of a serial line against the server under test, over ptys, sockets and forked
 * children. Waits turn a bound into one fixed deadline and pass the remainder down to read_some or
 * read_line, so retries don't lengthen them. The scripted side collects received bytes in a buffer
 * and compares its front with what a test expects. The memory side loops in its own process:
 * accept a telegram, build the answer, send it under the same handshake. The client side runs a
 * test body in a fork and exchanges newline-ended lines with it over two pipes.
 */
#include "line_partner.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <thread>

#include "pty_check.h"
#include "test_support.h"

namespace rk512::test {

namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds left, cut down to 0 once the deadline has passed. A negative result must not
// get out: poll() would take it as "wait for ever".
int left_ms(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Reads what is there within the bound. A master whose slave nobody holds
// open reports a hang-up without data: that is a line still coming, not an
// end, so it is waited out in small steps.
long read_some(int fd, std::uint8_t* buffer, std::size_t size, int bound_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(bound_ms);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, left_ms(deadline));
    // A signal only restarts the wait; the timeout is worked out anew from the deadline, so
    // repeated signals cannot stretch it.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    if ((p.revents & POLLIN) != 0) {
      const long got = ::read(fd, buffer, size);
      if (got > 0) return got;
      // EIO is what a pty master reports while no slave is open, so it counts as "nothing yet"
      // like EAGAIN. Only other errors give -1; 0 means the bound passed without data.
      if (got < 0 && errno != EAGAIN && errno != EINTR && errno != EIO) return -1;
    }
    if (left_ms(deadline) == 0) return 0;
    // With a hang-up pending poll() returns at once, so without this nap the loop would spin until
    // the deadline.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Writes everything, going on after short writes: the pty master is non-blocking and may take only
// part. An error other than EAGAIN or EINTR ends it silently, and the caller notices only by the
// missing reaction of the other side.
void write_all(int fd, const Bytes& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const long n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 100);
    } else {
      return;
    }
  }
}

}  // namespace

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// ---- PtyPair --------------------------------------------------------------------

PtyPair::PtyPair() {
  char name[256] = {};
  int slave = -1;
  if (openpty(&master_, &slave, name, nullptr, nullptr) != 0) {
    // Without ptys the test skips (RK512_SKIP_WITHOUT_PTYS) before it uses
    // the pair; a fixture may still build one first.
    master_ = -1;
    // With a reason on record the object stays valid but empty: master_ is -1 and slave_name_ is
    // blank. With no reason the failure is a real one and throws.
    if (!pty_unavailable_reason().empty()) return;
    throw std::runtime_error("openpty failed");
  }
  slave_name_ = name;
  ::close(slave);  // the server's open is the only one
  // Non-blocking, so that a read or write after poll() cannot hang the test.
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  // A program started by exec must not inherit the master: the line hangs up only when the last
  // descriptor of it is closed.
  fcntl(master_, F_SETFD, FD_CLOEXEC);
}

PtyPair::~PtyPair() {
  close_master();
}

// May be called more than once; the -1 keeps the destructor from closing a number that has since
// been given to another file.
void PtyPair::close_master() {
  if (master_ >= 0) ::close(master_);
  master_ = -1;
}

void PtyPair::link_as(const std::string& link) const {
  // symlink() refuses an existing name, so the link is made under a second name and renamed over
  // the old one. Whoever opens link meantime finds either the old target or the new one, never a
  // gap.
  const std::string fresh = link + ".new";
  ::unlink(fresh.c_str());
  if (symlink(slave_name_.c_str(), fresh.c_str()) != 0 || rename(fresh.c_str(), link.c_str()) != 0)
    throw std::runtime_error("cannot point " + link + " at " + slave_name_);
}

// ---- ScriptedPartner ------------------------------------------------------------------

bool ScriptedPartner::fill(std::size_t count, int bound_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(bound_ms);
  while (buffer_.size() < count) {
    const int left = left_ms(deadline);
    // Checked before reading, so a bound of 0 only tells whether enough bytes are already
    // buffered.
    if (left == 0) return false;
    std::uint8_t chunk[4096];
    const long n = read_some(fd_, chunk, sizeof chunk, left);
    if (n < 0) return false;
    // A read may bring more than count bytes; the surplus stays in buffer_ for the next
    // expectation. A timeout adds nothing (n is 0) and the check above ends the loop.
    buffer_.insert(buffer_.end(), chunk, chunk + n);
  }
  return true;
}

::testing::AssertionResult ScriptedPartner::expect(const Bytes& bytes, int bound_ms) {
  // The result is not needed: a short buffer makes a shorter copy below, which then differs from
  // bytes.
  fill(bytes.size(), bound_ms);
  const std::size_t n = std::min(bytes.size(), buffer_.size());
  const Bytes got(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n));
  if (got == bytes) {
    // Only matched bytes are taken out. After a failure they all stay, so later expectations see
    // them again.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n));
    return ::testing::AssertionSuccess();
  }
  // Whatever else came belongs in the message too.
  fill(buffer_.size() + 64, 50);
  return ::testing::AssertionFailure()
         << "expected " << hex_bytes(bytes) << "\n     got " << hex_bytes(buffer_);
}

::testing::AssertionResult ScriptedPartner::expect_quiet(int quiet_ms) {
  // Asks for one byte more than is buffered, so it waits the full time unless something comes.
  // Bytes left over from earlier also count as noise.
  fill(buffer_.size() + 1, quiet_ms);
  if (buffer_.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "expected silence, got " << hex_bytes(buffer_);
}

void ScriptedPartner::send(const Bytes& bytes) {
  write_all(fd_, bytes);
}

// ---- MemoryPartner ------------------------------------------------------------------

namespace {

constexpr std::uint8_t kStx = 0x02, kEtx = 0x03, kDle = 0x10, kNak = 0x15;
constexpr int kWords = 2048;
constexpr int kCharGapMs = 1000;  // generous: the server answers at once
constexpr int kAckWaitMs = 2000;

// The controller's side, written apart from the server's code.
class Controller {
 public:
  Controller(int fd, const MemoryPartner::Options& options) : fd_(fd), options_(options) {}

  // Each round starts from idle. A telegram that fails to arrive whole gets NAK and is dropped
  // without touching memory_ or job_, so the server can send it again.
  [[noreturn]] void run() {
    for (;;) {
      const int b = next(-1);
      if (b != kStx) continue;  // idle: anything but STX is passed over
      write_all(fd_, {kDle});
      Bytes telegram;
      if (!receive(&telegram)) {
        write_all(fd_, {kNak});
        continue;
      }
      write_all(fd_, {kDle});
      send(answer(telegram));
    }
  }

 private:
  // The next byte, -1 after bound_ms (-1: no bound).
  int next(int bound_ms) {
    // Bytes are handed out singly from one larger read; what is left stays for later calls, also
    // across telegrams. Buffered bytes are returned whatever the bound.
    if (at_ == got_) {
      const long n =
          read_some(fd_, buffer_.data(), buffer_.size(), bound_ms < 0 ? 60000 : bound_ms);
      if (n <= 0) return -1;
      at_ = 0;
      got_ = static_cast<std::size_t>(n);
    }
    return buffer_[at_++];
  }

  // After our DLE to the partner's STX: the block up to DLE ETX (and BCC).
  bool receive(Bytes* payload) {
    // The check byte is the XOR of everything after STX, with both halves of a doubled DLE and the
    // closing DLE ETX. For a payload of just 0x10 the wire holds 10 10 10 03, which gives 0x13.
    std::uint8_t bcc = 0;
    for (;;) {
      const int b = next(kCharGapMs);
      if (b < 0) return false;
      bcc ^= static_cast<std::uint8_t>(b);
      if (b != kDle) {
        payload->push_back(static_cast<std::uint8_t>(b));
        continue;
      }
      const int after = next(kCharGapMs);
      if (after < 0) return false;
      bcc ^= static_cast<std::uint8_t>(after);
      if (after == kDle) {
        payload->push_back(kDle);
      } else if (after == kEtx) {
        if (!options_.bcc) return true;
        // The check byte itself is not XORed in. A timeout yields -1, which equals no byte value,
        // so it fails as well.
        return next(kCharGapMs) == bcc;
      } else {
        return false;
      }
    }
  }

  // Waits for DLE; our priority is high, so a bid of the partner's own is
  // passed over.
  bool await_dle() {
    const auto deadline = Clock::now() + std::chrono::milliseconds(kAckWaitMs);
    for (;;) {
      const int b = next(left_ms(deadline));
      if (b < 0) return false;
      if (b == kDle) return true;
      if (b == kNak) return false;
    }
  }

  // Doubles each DLE in the payload so that a single DLE followed by ETX can only be the end. The
  // wire form is built once and repeated unchanged in each attempt.
  void send(const Bytes& payload) {
    Bytes wire;
    for (const std::uint8_t b : payload) {
      wire.push_back(b);
      if (b == kDle) wire.push_back(kDle);
    }
    wire.push_back(kDle);
    wire.push_back(kEtx);
    if (options_.bcc) {
      std::uint8_t bcc = 0;
      for (const std::uint8_t b : wire) bcc ^= b;
      wire.push_back(bcc);
    }
    // Each attempt starts over with STX, whether the bid or the block went unanswered. With a
    // silent partner six attempts take about 12 s (6 × 2000 ms); then the reply is dropped and the
    // controller goes back to idle.
    for (int attempt = 0; attempt < 6; ++attempt) {
      write_all(fd_, {kStx});
      if (!await_dle()) continue;
      write_all(fd_, wire);
      if (await_dle()) return;
    }
  }

  // DB and DX blocks share one map: DB 5 has key 5, DX 5 has key 0x10005. A block comes into
  // being, filled with zeros, when first touched.
  std::array<std::uint16_t, kWords>& block(bool dx, int number) {
    return memory_[(dx ? 0x10000 : 0) | number];
  }

  static void put_words(Bytes* out, const std::uint16_t* words, int count) {
    for (int i = 0; i < count; ++i) {
      out->push_back(static_cast<std::uint8_t>(words[i] >> 8));
      out->push_back(static_cast<std::uint8_t>(words[i] & 0xFF));
    }
  }

  // Carries out one telegram and builds its reply: four head bytes, with a nonzero byte 3 for a
  // refusal, then any fetched words. A first byte of 0xFF continues the open job; anything else
  // must bring a full ten-byte head and replaces the job.
  Bytes answer(const Bytes& t) {
    const bool continuation = !t.empty() && t[0] == 0xFF;
    Bytes reply = {static_cast<std::uint8_t>(continuation ? 0xFF : 0x00), 0x00, 0x00, 0x00};
    if (t.size() < 4 || (continuation && !job_)) {
      reply[3] = 0x36;
      return reply;
    }
    std::size_t data_at = 4;
    if (!continuation) {
      if (t.size() < 10) {
        reply[3] = 0x34;
        return reply;
      }
      Job job;
      job.fetch = t[2] == 'E';
      job.dx = t[3] == 'X' || t[2] == 'O';
      job.dbnr = t[4];
      job.first = t[5];
      job.count = t[6] << 8 | t[7];
      // Checked once for the whole job, so continuations need no check of their own. First word
      // 255 with count 1793 just fits (2048); one more is refused, and no job stays open to be
      // continued.
      if (job.first + job.count > kWords) {
        reply[3] = 0x0A;
        job_.reset();
        return reply;
      }
      job_ = job;
      data_at = 10;
    }
    // A reference, so that done carries over to the next telegram.
    Job& job = *job_;
    std::uint16_t* words = block(job.dx, job.dbnr).data() + job.first + job.done;
    if (job.fetch) {
      // With 64 words a reply, a fetch of 100 words gives 64, then 36 on the continuation; done
      // reaches 100 and the job closes.
      const int n = std::min(options_.reply_words, job.count - job.done);
      put_words(&reply, words, n);
      job.done += n;
    } else {
      const int n = static_cast<int>((t.size() - data_at) / 2);
      // Words beyond count are ignored, which keeps the write inside the range checked at the
      // start. done may still pass count, hence the >= below.
      for (int i = 0; i < n && job.done + i < job.count; ++i)
        words[i] = static_cast<std::uint16_t>(t[data_at + 2 * i] << 8 | t[data_at + 2 * i + 1]);
      job.done += n;
    }
    if (job.done >= job.count) job_.reset();
    return reply;
  }

  struct Job {
    bool fetch = true;
    bool dx = false;
    int dbnr = 0;
    int first = 0;
    int count = 0;
    int done = 0;
  };

  int fd_;
  MemoryPartner::Options options_;
  std::array<std::uint8_t, 4096> buffer_{};
  std::size_t at_ = 0, got_ = 0;
  std::map<int, std::array<std::uint16_t, kWords>> memory_;
  std::optional<Job> job_;
};

}  // namespace

MemoryPartner::MemoryPartner(int fd, const Options& options) {
  if (fd < 0) return;  // no pair: the test skips
  std::fflush(stdout);
  std::fflush(stderr);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    auto controller = std::make_unique<Controller>(fd, options);
    // Never returns, so the child cannot run on into the parent's test code. It holds its own copy
    // of fd: the line hangs up only once this child is gone too.
    controller->run();
  }
}

MemoryPartner::~MemoryPartner() {
  // pid_ is -1 when no child was started, and kill() with -1 would signal every process it may
  // reach. The waitpid() keeps the killed child from staying a zombie.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

// ---- ClientChild -----------------------------------------------------------------------

namespace {

// One line from fd into *pending, waiting at most until deadline.
std::optional<std::string> read_line(int fd, std::string* pending, Clock::time_point deadline) {
  for (;;) {
    // Looks at the stored text first: one read may bring several lines, and these are returned
    // even when the deadline has passed.
    const auto end = pending->find('\n');
    if (end != std::string::npos) {
      std::string line = pending->substr(0, end);
      pending->erase(0, end + 1);
      return line;
    }
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, left_ms(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    char chunk[1024];
    const long got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    pending->append(chunk, static_cast<std::size_t>(got));
  }
}

void write_line(int fd, const std::string& line) {
  const std::string text = line + "\n";
  write_all(fd, Bytes(text.begin(), text.end()));
}

}  // namespace

ClientChild::ClientChild(const std::function<void(const Say&, const Hear&)>& body) {
  int up[2], down[2];
  if (pipe2(up, O_CLOEXEC) != 0 || pipe2(down, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  // The child flushes its copy of the stdio buffers at its end; text still in them at the fork
  // would be printed twice.
  std::fflush(stdout);
  std::fflush(stderr);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::close(up[0]);
    ::close(down[1]);
    const int out = up[1], in = down[0];
    // The test's ends of the line (a pty master, a socket) must go when the
    // test closes them: this child keeps none of them open.
    const int most = static_cast<int>(std::min<long>(sysconf(_SC_OPEN_MAX), 65536));
    for (int fd = 3; fd < most; ++fd) {
      if (fd != out && fd != in) ::close(fd);
    }
    std::string pending;
    body([out](const std::string& line) { write_line(out, line); },
         [in, &pending]() {
           // An ended pipe and 60 s of silence both reach the body as an empty string.
           return read_line(in, &pending, Clock::now() + std::chrono::seconds(60)).value_or("");
         });
    std::fflush(stdout);
    std::fflush(stderr);
    // Failures recorded in the child are unknown to the parent, so they travel as the exit status.
    // _exit() leaves out the exit handlers and static destructors inherited from the test process.
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  ::close(up[1]);
  ::close(down[0]);
  // With the child's ends closed here, the child's exit shows as end of file, and next() returns
  // without waiting out its bound.
  from_child_ = up[0];
  to_child_ = down[1];
}

ClientChild::~ClientChild() {
  // After wait() the pid is left alone: once collected, the number may belong to another process.
  if (!reaped_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (from_child_ >= 0) ::close(from_child_);
  if (to_child_ >= 0) ::close(to_child_);
}

std::optional<std::string> ClientChild::next(int bound_ms) {
  return read_line(from_child_, &pending_, Clock::now() + std::chrono::milliseconds(bound_ms));
}

void ClientChild::tell(const std::string& line) {
  write_line(to_child_, line);
}

int ClientChild::wait(int bound_ms) {
  reaped_ = true;
  return wait_child(pid_, bound_ms);
}

}  // namespace rk512::test
