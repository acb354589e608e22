#include "rk512_wake.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

namespace rk512::shm {

namespace {

long futex(const Field<std::uint32_t>& word, int op, std::uint32_t value, const timespec* timeout) {
  return syscall(SYS_futex, word.address(), op, value, timeout, nullptr, 0);
}

}  // namespace

void ring(SegmentView segment) {
  const int saved_errno = errno;
  const Field<std::uint32_t> word = segment.wake_word();
  word.fetch_add(1);
  // Every waiter: normally the server's main loop alone, but a process
  // that waits on the word too must not take the server's wake-up.
  futex(word, FUTEX_WAKE, INT_MAX, nullptr);
  errno = saved_errno;
}

void wait_for_ring(SegmentView segment, std::uint32_t seen, std::chrono::nanoseconds timeout) {
  if (timeout <= std::chrono::nanoseconds::zero()) return;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(seconds.count());
  ts.tv_nsec = static_cast<long>((timeout - seconds).count());
  // The kernel compares the word with seen before it sleeps: a ring since
  // the caller read seen returns at once (EAGAIN).
  futex(segment.wake_word(), FUTEX_WAIT, seen, &ts);
}

}  // namespace rk512::shm
