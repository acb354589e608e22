#include "server_log.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>
#include <utility>

namespace rk512::server {

namespace {

struct Entry {
  std::string text;              // the whole line, newline included
  std::uint64_t dropped_before;  // lines dropped since the entry before it
};

std::string stamp_line(const char* text) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  char line[600];
  std::snprintf(line, sizeof line, "rk512_server %s.%03ld %s\n", stamp, now.tv_nsec / 1000000L,
                text);
  return line;
}

std::string format_line(const char* format, va_list args) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  return stamp_line(text);
}

// One write per line: a line of at most PIPE_BUF bytes reaches a pipe whole,
// never mixed with another writer's. False when the line is lost (the reader
// has gone: EPIPE, as SIGPIPE is ignored).
bool write_line(const std::string& line) {
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t written = write(STDERR_FILENO, p, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += written;
    left -= static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace

struct Logger::Shared {
  std::mutex mutex;
  std::condition_variable wake;      // lines queued, or closing
  std::condition_variable finished;  // the writer is done
  std::deque<Entry> queue;
  std::uint64_t dropped = 0;  // since the last queued entry
  bool closing = false;
  bool done = false;

  // The writer thread. Holds the lock only to take lines out, never while
  // it writes, so that a blocked write never holds up a logging thread.
  void write_all() {
    std::uint64_t unreported = 0;  // dropped or lost, not yet logged
    const auto report = [&unreported] {
      if (unreported == 0) return;
      const std::string note =
          stamp_line(("dropped " + std::to_string(unreported) + " log lines").c_str());
      if (write_line(note)) unreported = 0;
    };
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      wake.wait(lock, [this] { return closing || !queue.empty(); });
      if (queue.empty()) break;  // closing, and everything written
      Entry entry = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      unreported += entry.dropped_before;
      report();
      if (!write_line(entry.text)) ++unreported;
      lock.lock();
    }
    unreported += dropped;
    dropped = 0;
    lock.unlock();
    report();
    lock.lock();
    done = true;
    finished.notify_all();
  }
};

Logger::Logger(bool verbose) : verbose_(verbose), shared_(std::make_shared<Shared>()) {
  writer_ = std::thread([shared = shared_] { shared->write_all(); });
}

Logger::~Logger() {
  close(kCloseWait);
}

void Logger::close(std::chrono::milliseconds wait) {
  if (!writer_.joinable()) return;
  bool done = false;
  {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    shared_->closing = true;
    shared_->wake.notify_all();
    done = shared_->finished.wait_for(lock, wait, [this] { return shared_->done; });
  }
  // A writer blocked on a reader that does not read keeps its own share of
  // the state; the process's exit ends it.
  if (done)
    writer_.join();
  else
    writer_.detach();
}

void Logger::queue(std::string line) const {
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (shared_->closing || shared_->queue.size() >= kQueueLines) {
      ++shared_->dropped;
      return;
    }
    shared_->queue.push_back(Entry{std::move(line), shared_->dropped});
    shared_->dropped = 0;
  }
  shared_->wake.notify_one();
}

void Logger::info(const char* format, ...) const {
  va_list args;
  va_start(args, format);
  queue(format_line(format, args));
  va_end(args);
}

void Logger::detail(const char* format, ...) const {
  if (!verbose_) return;
  va_list args;
  va_start(args, format);
  queue(format_line(format, args));
  va_end(args);
}

void Logger::plain(const std::string& line) const {
  queue(line + "\n");
}

}  // namespace rk512::server
