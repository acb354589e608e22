// Timeout timers on the process-times clock and millisecond naps on the
// real-time interval timer.
#include <signal.h>
#include <sys/time.h>
#include <sys/times.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdint>

#include "client_internal.h"

namespace rk512::client {

namespace {

constexpr int kMsPerTick = 10;  // the clock is taken as 100 ticks per second

std::uint32_t process_ticks() {
  struct tms unused;
  return static_cast<std::uint32_t>(times(&unused));
}

TickSource tick_source = process_ticks;

// 0 while a nap waits, 1 once its alarm has come.
volatile std::sig_atomic_t nap_return = 1;

}  // namespace

void set_tick_source(TickSource source) {
  tick_source = source != nullptr ? source : process_ticks;
}

int ms_from_seconds(int seconds) {
  const std::int64_t ms = static_cast<std::int64_t>(seconds) * 1000;
  if (ms > INT_MAX) return INT_MAX;
  if (ms < INT_MIN) return INT_MIN;
  return static_cast<int>(ms);
}

void timer_set(rk_timer* timer, int ms) {
  const std::uint32_t now = tick_source();
  timer->start_ticks = static_cast<std::int32_t>(now);
  // Modulo 2^32, so that a wrap of the clock does not disturb the timer.
  timer->end_ticks = static_cast<std::int32_t>(now + static_cast<std::uint32_t>(ms / kMsPerTick));
  timer->total_ms = ms;
  timer->rest_ms = ms;
}

int timer_read(rk_timer* timer) {
  const std::uint32_t now = tick_source();
  const auto ticks_left =
      static_cast<std::int32_t>(static_cast<std::uint32_t>(timer->end_ticks) - now);
  std::int64_t rest = static_cast<std::int64_t>(ticks_left) * kMsPerTick;
  if (rest < 0) rest = 0;
  if (rest > INT_MAX) rest = INT_MAX;
  timer->rest_ms = static_cast<std::int32_t>(rest);
  return timer->rest_ms;
}

int timer_wait(rk_timer* /*timer*/, int ms) {
  nap(ms);
  return 0;
}

// Only marks the nap over: an application's handler that the alarm
// interrupts goes on to its end.
void nap_exit(int /*signal_number*/) {
  nap_return = 1;
}

void nap(int ms) {
  if (ms <= 0) return;  // a zero interval would disarm the timer and wait for ever
  // SIGALRM stays blocked from before the timer is armed until after the
  // wait, and is let through only inside sigsuspend: an alarm that comes
  // before the wait stays pending and ends it at once.
  sigset_t alarm_only;
  sigemptyset(&alarm_only);
  sigaddset(&alarm_only, SIGALRM);
  sigset_t caller_mask;
  sigprocmask(SIG_BLOCK, &alarm_only, &caller_mask);
  sigset_t wait_mask = caller_mask;
  sigdelset(&wait_mask, SIGALRM);

  itimerval once{};
  once.it_value.tv_sec = ms / 1000;
  once.it_value.tv_usec = (ms % 1000) * 1000;
  nap_return = 0;
  std::signal(SIGALRM, nap_exit);
  setitimer(ITIMER_REAL, &once, nullptr);
  // Another caught signal ends sigsuspend but not the nap.
  while (nap_return == 0) sigsuspend(&wait_mask);

  // Ignored before the mask lets SIGALRM through again: a pending alarm is
  // discarded, and none is acted on until the next nap.
  std::signal(SIGALRM, SIG_IGN);
  const itimerval disarmed{};
  setitimer(ITIMER_REAL, &disarmed, nullptr);
  // The caller's own mask, exactly: a SIGALRM left blocked here would be
  // inherited by every child process the application starts.
  sigprocmask(SIG_SETMASK, &caller_mask, nullptr);
}

}  // namespace rk512::client
