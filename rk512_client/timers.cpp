// Timeout timers on the process-times clock and millisecond naps on the
// real-time interval timer.
#include <setjmp.h>
#include <sys/time.h>
#include <sys/times.h>

#include <climits>
#include <csignal>
#include <cstdint>
#include <unistd.h>

#include "client_internal.h"

namespace rk512::client {

namespace {

constexpr int kMsPerTick = 10;  // the clock is taken as 100 ticks per second

std::uint32_t process_ticks() {
  struct tms unused;
  return static_cast<std::uint32_t>(times(&unused));
}

TickSource tick_source = process_ticks;

// The nap's jump context and its flag; the handler jumps back into nap().
sigjmp_buf nap_env;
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

void nap_exit(int /*signal_number*/) {
  std::signal(SIGALRM, SIG_IGN);
  const itimerval disarmed{};
  setitimer(ITIMER_REAL, &disarmed, nullptr);
  nap_return = 1;
  siglongjmp(nap_env, 1);
}

// No object with a destructor may live in this frame: the alarm handler
// jumps back into it. The saved signal mask is restored by the jump, so that
// SIGALRM, blocked while its handler runs, is deliverable for the next nap.
void nap(int ms) {
  if (ms <= 0) return;  // a zero interval would disarm the timer and pause for ever
  if (sigsetjmp(nap_env, 1) != 0) return;
  itimerval once{};
  once.it_value.tv_sec = ms / 1000;
  once.it_value.tv_usec = (ms % 1000) * 1000;
  nap_return = 0;
  std::signal(SIGALRM, nap_exit);
  setitimer(ITIMER_REAL, &once, nullptr);
  // Another caught signal ends pause() but not the nap; an alarm that comes
  // before pause() is entered jumps out all the same.
  while (nap_return == 0) pause();
}

}  // namespace rk512::client
