/*
 * Gives the tests their surroundings: temp directories, shared memory segments, child processes
 * and captured output, mostly as objects whose destructors undo what they set up. PrivateSegment
 * creates a segment and plays the server's part in it by hand, while ServerProcess starts the real
 * server on an rc-file that names a fresh key path. Children are forked with stdio flushed first,
 * and most waits for them end in wait_child, which reaps the child or kills it after a bound. Once
 * a pid is reaped its owner forgets it or marks it, so that no later signal can hit a process that
 * reuses the number.
 */
#include "test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef RK512_SERVER_PATH
#define RK512_SERVER_PATH "rk512_server"
#endif

namespace rk512::test {

namespace {

using Clock = std::chrono::steady_clock;

// Reads errno, so call it right after the call that failed, before anything else can change it.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "rk512test.XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so pattern holds the real name afterwards.
  if (mkdtemp(pattern.data()) == nullptr) fail("mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The overload with an error code reports failure without a filesystem exception, which must not
  // leave a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string hex_bytes(const Bytes& bytes) {
  std::string text;
  // Two hex digits and the terminator need three of the four bytes.
  char item[4];
  for (const std::uint8_t b : bytes) {
    std::snprintf(item, sizeof item, "%02X", b);
    if (!text.empty()) text += ' ';
    text += item;
  }
  return text.empty() ? "(nothing)" : text;
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path);
}

// A file that cannot be opened reads as "", so a log may be asked for before it exists.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

long ms_since(std::chrono::steady_clock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count());
}

void sleep_ms(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool wait_until(const std::function<bool()>& cond, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  // The condition is tested before the clock, so it is tried once even with a timeout of 0.
  while (!cond()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

int segment_id_of(const std::string& key_path) {
  // Size 0 without IPC_CREAT only looks the segment up and creates nothing. ftok needs the key
  // file to exist.
  return shmget(ftok(key_path.c_str(), shm::kKeyProjectId), 0, 0);
}

// ---- PrivateSegment -------------------------------------------------------

PrivateSegment::PrivateSegment(std::size_t size) : size_(size) {
  // ftok keys can collide with a segment of another test or program: take a
  // fresh key file until the exclusive creation succeeds.
  for (int attempt = 0; attempt < 100; ++attempt) {
    key_path_ = dir_.file("key" + std::to_string(attempt));
    // ftok derives the key from the file's inode and device, so the file has to be there first,
    // and another file usually gives another key.
    write_file(key_path_, "");
    const key_t key = ftok(key_path_.c_str(), shm::kKeyProjectId);
    if (key == -1) fail("ftok");
    id_ = shmget(key, size, IPC_CREAT | IPC_EXCL | 0600);
    if (id_ >= 0) break;
    // EEXIST means the key is taken, so the next attempt uses a new file; any other error would
    // not go away by retrying.
    if (errno != EEXIST) fail("shmget");
  }
  if (id_ < 0) fail("shmget: no free key");
  void* p = shmat(id_, nullptr, 0);
  if (p == reinterpret_cast<void*>(-1)) {
    // The destructor does not run when a constructor throws, so the segment must be removed here
    // or it would outlive the process.
    shmctl(id_, IPC_RMID, nullptr);
    fail("shmat");
  }
  base_ = static_cast<unsigned char*>(p);
}

PrivateSegment::~PrivateSegment() {
  if (base_ != nullptr) shmdt(base_);
  // Removal only marks the segment; the system frees it when the last process has detached.
  if (id_ >= 0) shmctl(id_, IPC_RMID, nullptr);
}

std::string PrivateSegment::write_rc(const std::string& extra_lines) const {
  // Shared by all segments in the process, so repeated calls never overwrite an earlier rc-file.
  static int serial = 0;
  const std::string path = dir_.file("rc" + std::to_string(serial++));
  write_file(path, "SHMNAME " + key_path_ + "\n" + extra_lines);
  return path;
}

void PrivateSegment::init_like_server() const {
  for (int i = 0; i < shm::kBlockCount; ++i) view().block(i).auftr_art().store(shm::kNotAllocated);
}

void PrivateSegment::grant_block(int index, pid_t owner, std::int32_t data_offset,
                                 std::int32_t data_size) const {
  const shm::BlockView b = view().block(index);
  // Owner, buffer and locks are stored first and auftr_art last, so the block is marked idle only
  // when the rest of the grant has been written.
  b.owner_pid().store(owner);
  b.data_offset().store(data_offset);
  b.data_size().store(data_size);
  b.server_lock().store(0);
  b.client_lock().store(0);
  b.auftr_stat().store(0);
  b.auftr_art().store(shm::kIdle);
}

void post_request(shm::BlockView block, std::uint8_t code, const HandRequest& request) {
  block.dwtyp().store(static_cast<std::uint8_t>(request.dwtyp));
  block.dbnr().store(request.dbnr);
  block.dwnr().store(request.dwnr);
  block.dwanz().store(request.dwanz);
  block.kmbyte().store(request.kmbyte);
  block.kmbit().store(request.kmbit);
  block.cpu_nr().store(request.cpu_nr);
  if (code == shm::kPoll) block.raster().store(request.raster);
  // The status is reset before the code is stored; in the other order it could wipe out an answer
  // to the request just posted.
  block.auftr_stat().store(shm::kPending);
  block.auftr_art().store(code);
}

// ---- children -------------------------------------------------------------

int wait_child(pid_t pid, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int status = 0;
    // WNOHANG returns 0 while the child runs, which leads to the deadline check and a sleep of one
    // millisecond. The child is looked at once even with a timeout of 0.
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      // A child ended by SIGKILL, signal 9, gives 137, the way a shell reports it.
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return -1;
    }
    // Covers a pid that is no child of this process or was already reaped: return at once rather
    // than wait for the deadline.
    if (r < 0 && errno != EINTR) return -1;
    if (Clock::now() >= deadline) {
      kill(pid, SIGKILL);
      // Blocks only briefly after SIGKILL and takes the exit status, so no zombie is left.
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

int run_forked(const std::function<void()>& body, int timeout_ms) {
  // The child gets a copy of the stdio buffers and flushes them itself, so text still pending here
  // would come out twice.
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    body();
    std::fflush(stdout);
    std::fflush(stderr);
    // _exit skips destructors and exit handlers; otherwise the child could run the parent's
    // cleanup, such as removing its temp directories.
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  return wait_child(pid, timeout_ms);
}

pid_t fork_child(const std::function<int()>& body) {
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    const int status = body();
    std::fflush(stdout);
    std::fflush(stderr);
    // Only the low eight bits reach the parent: a body that returns 256 looks like 0.
    _exit(status);
  }
  return pid;
}

Children::~Children() {
  for (const pid_t pid : running_) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

pid_t Children::start(const std::function<int()>& body) {
  const pid_t pid = fork_child(body);
  running_.push_back(pid);
  return pid;
}

int Children::wait(pid_t pid, int timeout_ms) {
  // Forgotten before the wait, because wait_child reaps it even on a timeout and the destructor
  // must not signal that pid again.
  running_.erase(std::remove(running_.begin(), running_.end(), pid), running_.end());
  return wait_child(pid, timeout_ms);
}

StandIn::StandIn(const std::function<void()>& script) {
  std::fflush(stdout);
  std::fflush(stderr);
  pid_ = fork();
  if (pid_ < 0) fail("fork");
  if (pid_ == 0) {
    script();
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
}

StandIn::~StandIn() {
  if (!reaped_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

int StandIn::wait(int timeout_ms) {
  // Set before waiting, since wait_child leaves no child behind on a timeout either; the
  // destructor then has nothing to kill. Call wait once only.
  reaped_ = true;
  return wait_child(pid_, timeout_ms);
}

// ---- ServerProcess --------------------------------------------------------

ServerProcess::ServerProcess() : ServerProcess(Options{}) {}

ServerProcess::ServerProcess(const Options& options) : options_(options) {
  rc_file_ = dir_.file("rk512.rc");
  pidfile_ = dir_.file("server.pid");
  log_file_ = dir_.file("server.log");
  // ftok keys can collide: take a key file under which no segment exists.
  for (int attempt = 0; attempt < 100; ++attempt) {
    key_path_ = dir_.file("key" + std::to_string(attempt));
    write_file(key_path_, "");
    // Only looks for a key without a segment; the segment itself is left for the server to create.
    if (segment_id_of(key_path_) < 0) break;
  }
  write_file(rc_file_, "SHMNAME " + key_path_ + "\n" + options.rc_extra);
  start();
}

void ServerProcess::start() {
  const Options& options = options_;
  std::error_code ignored;
  // A server that was killed hard may leave its pidfile behind, and the wait below would take it
  // for the new server's sign of readiness.
  std::filesystem::remove(pidfile_, ignored);
  std::vector<std::string> argv_text = {RK512_SERVER_PATH};
  argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
  argv_text.insert(argv_text.end(), {"--pidfile", pidfile_, rc_file_});
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::fflush(stdout);
  std::fflush(stderr);
  pid_ = fork();
  if (pid_ < 0) fail("fork");
  if (pid_ == 0) {
    // Opened for appending, so after a restart the log still holds the lines of the earlier
    // server.
    const int log = options.stderr_fd >= 0
                        ? options.stderr_fd
                        : open(log_file_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (log >= 0) dup2(log, 2);
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 1);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // Ends on either of two events: the pidfile appears, or the child dies. A death also returns
  // true, to cut the wait short, and is told apart by pid_ being -1. A failed execv thus shows up
  // quickly as start status 127.
  ready_ = wait_until(
      [&] {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          start_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          return true;
        }
        return std::filesystem::exists(pidfile_);
      },
      10000);
  ready_ = ready_ && pid_ > 0;
  // Remembered for removal later, when the key might already belong to another segment.
  if (ready_) segment_id_ = segment_id_of(key_path_);
}

ServerProcess::~ServerProcess() {
  stop();
  remove_segment();
}

std::string ServerProcess::log() const {
  return read_file(log_file_);
}

bool ServerProcess::log_shows(const std::string& text, int timeout_ms) const {
  return wait_until([&] { return log().find(text) != std::string::npos; }, timeout_ms);
}

int ServerProcess::stop(int timeout_ms) {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  const int status = wait_child(pid_, timeout_ms);
  // Makes a second stop, such as the destructor's, return -1 without sending a signal.
  pid_ = -1;
  remove_segment();
  return status;
}

int ServerProcess::run_second(int timeout_ms) const {
  std::fflush(stdout);
  std::fflush(stderr);
  // A pidfile of its own keeps the second server from touching that of the first, while the shared
  // rc-file points both at the same segment.
  const std::string second_pidfile = dir_.file("second.pid");
  const pid_t pid = fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, 1);
      dup2(null, 2);
    }
    execl(RK512_SERVER_PATH, RK512_SERVER_PATH, "--simulate", "--pidfile", second_pidfile.c_str(),
          rc_file_.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return wait_child(pid, timeout_ms);
}

void ServerProcess::kill_hard() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
  ready_ = false;
}

bool ServerProcess::restart() {
  // Refused while a server is running, since start would overwrite its pid and nobody would reap
  // it.
  if (pid_ > 0) return false;
  start();
  return ready_;
}

unsigned char* ServerProcess::attach() const {
  const key_t key = ftok(key_path_.c_str(), shm::kKeyProjectId);
  // Asking for the full size makes shmget fail on a smaller segment, so the caller gets nullptr
  // instead of a short mapping. No record of the mapping is kept here; detaching is up to the
  // caller.
  const int id = shmget(key, shm::kSegmentSize, 0);
  if (id < 0) return nullptr;
  void* p = shmat(id, nullptr, 0);
  return p == reinterpret_cast<void*>(-1) ? nullptr : static_cast<unsigned char*>(p);
}

// By the id seen at start, so that a segment of another test that happens to
// get the same key later is never touched.
void ServerProcess::remove_segment() const {
  if (segment_id_ >= 0) shmctl(segment_id_, IPC_RMID, nullptr);
}

// ---- OutputCapture --------------------------------------------------------

OutputCapture::OutputCapture(int fd) : fd_(fd) {
  std::fflush(nullptr);  // what stdio holds belongs to the time before
  char pattern[] = "/tmp/rk512out.XXXXXX";
  file_fd_ = mkstemp(pattern);
  if (file_fd_ < 0) fail("mkstemp");
  path_ = pattern;
  // Keeps the original target open under another number, so finish can put it back after dup2 has
  // replaced it.
  saved_fd_ = dup(fd_);
  dup2(file_fd_, fd_);
}

OutputCapture::~OutputCapture() {
  finish();
}

std::string OutputCapture::finish() {
  // A second call returns an empty string, so the destructor does nothing after an explicit
  // finish.
  if (done_) return {};
  done_ = true;
  // Must come before the descriptor is restored, or text still in stdio's buffers would go to the
  // original target and be missing from the result.
  std::fflush(nullptr);
  dup2(saved_fd_, fd_);
  close(saved_fd_);
  close(file_fd_);
  std::string text = read_file(path_);
  unlink(path_.c_str());
  return text;
}

}  // namespace rk512::test
