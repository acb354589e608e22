// Timeout timers through the tick seam, and naps against the real clock.
// The nap owns SIGALRM and ITIMER_REAL: these tests only query them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <string>

#include "client_internal.h"
#include "client_seams.h"
#include "test_support.h"

namespace rk512::client {
namespace {

// Tests timer arithmetic on ticks set by hand, and naps on the real clock. Tests built on this
// fixture set a tick value, arm a timer, move the ticks on and read the time left, so they wait
// for nothing. The nap tests install signal handlers, measure elapsed time and then query what was
// left behind in SIGALRM and ITIMER_REAL. Signal actions and the interval timer belong to the
// whole process, so each nap test first installs the handlers it depends on.
class FakeClock : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so each one starts again at tick 0.
  rk512::test::FakeTicks ticks_{0};
};

// One tick is 10 ms: 1000 ms gives an end_offset of 100. Ticks are unsigned here so that rows can
// place them on both sides of the wrap at 2^32.
struct TimerCase {
  const char* name;
  std::uint32_t armed_at;
  int ms;
  std::int32_t end_offset;  // end_ticks - start_ticks, modulo 2^32
  std::uint32_t read_at;
  int expected_rest;
};

// In the first wrap row 0xFFFFFFF0 + 100 gives 0x54; read at 0x10 that leaves 0x44 = 68 ticks, or
// 680 ms. For the deadline 300000000 ticks back, a 32-bit product of -3000000000 would wrap to
// 1294967296 ms left. In the clamp row the clock is read 1000 ticks before arming, so 214749364
// ticks remain, and their 2147493640 ms lie above INT_MAX.
TEST_F(FakeClock, TimerArithmetic) {
  const TimerCase rows[] = {
      {"1000 ms, read at once", 5000, 1000, 100, 5000, 1000},
      {"1000 ms, half way", 5000, 1000, 100, 5050, 500},
      {"1000 ms, one tick before the end", 5000, 1000, 100, 5099, 10},
      {"1000 ms, at the end", 5000, 1000, 100, 5100, 0},
      {"1000 ms, past the end", 5000, 1000, 100, 5101, 0},
      {"15 ms is one tick", 5000, 15, 1, 5000, 10},
      {"5 ms runs out at once", 5000, 5, 0, 5000, 0},
      {"0 ms runs out at once", 5000, 0, 0, 5000, 0},
      {"-15 ms lies one tick back", 5000, -15, -1, 5000, 0},
      {"-5 ms truncates toward zero", 5000, -5, 0, 5000, 0},
      {"tick value wraps while running", 0xFFFFFFF0u, 1000, 100, 0x10u, 680},
      {"tick value wraps, then runs out", 0xFFFFFFF0u, 1000, 100, 0x54u, 0},
      {"deadline wraps at arming", 0xFFFFFFFFu, 20, 2, 0u, 10},
      // A 32-bit product would turn these into time left.
      {"deadline 3e8 ticks past", 0, 1000, 100, 300000100u, 0},
      {"deadline 2^31-1 ticks past", 0, 1000, 100, 0x80000063u, 0},
      {"longest timeout", 7, INT_MAX, 214748364, 7, 2147483640},
      {"time left above INT_MAX is clamped", 1000, INT_MAX, 214748364, 0, INT_MAX},
      {"most negative duration", 7, INT_MIN, -214748364, 7, 0},
  };
  for (const TimerCase& row : rows) {
    SCOPED_TRACE(row.name);
    rk_timer timer{};
    ticks_.set(row.armed_at);
    timer_set(&timer, row.ms);
    EXPECT_EQ(timer.start_ticks, static_cast<std::int32_t>(row.armed_at));
    // The sum is formed in unsigned arithmetic, where wrapping is defined; adding signed values
    // could overflow. The cast then gives the signed value the record holds.
    EXPECT_EQ(timer.end_ticks,
              static_cast<std::int32_t>(row.armed_at + static_cast<std::uint32_t>(row.end_offset)));
    EXPECT_EQ(timer.total_ms, row.ms);
    // Arming stores the duration unchanged, so rest_ms can be negative until the first read, as in
    // the -15 ms row. After a read it is 0 or more.
    EXPECT_EQ(timer.rest_ms, row.ms);

    ticks_.set(row.read_at);
    // Copied after arming and before the read, so the checks below show that a read changes
    // rest_ms alone.
    const rk_timer armed = timer;
    EXPECT_EQ(timer_read(&timer), row.expected_rest);
    EXPECT_EQ(timer.rest_ms, row.expected_rest);
    EXPECT_GE(timer.rest_ms, 0);
    EXPECT_EQ(timer.start_ticks, armed.start_ticks) << "a read re-armed the timer";
    EXPECT_EQ(timer.end_ticks, armed.end_ticks) << "a read moved the deadline";
    EXPECT_EQ(timer.total_ms, armed.total_ms);
  }
}

// Armed at tick 100 for 500 ms, the deadline is tick 150. Tick 120 leaves 30 ticks or 300 ms, tick
// 149 leaves 10 ms, and from tick 150 on the answer stays 0.
TEST_F(FakeClock, ReadingAgainGoesOnFromTheSameDeadline) {
  rk_timer timer{};
  ticks_.set(100);
  timer_set(&timer, 500);
  const int reads[][2] = {{120, 300}, {130, 200}, {149, 10}, {150, 0}, {200, 0}};
  for (const auto& read : reads) {
    ticks_.set(static_cast<std::uint32_t>(read[0]));
    EXPECT_EQ(timer_read(&timer), read[1]) << "read at tick " << read[0];
  }
  ticks_.set(1000);
  timer_set(&timer, 50);  // arming again starts a new deadline
  EXPECT_EQ(timer_read(&timer), 50);
}

// 2147483 seconds is the last value whose product with 1000 fits an int. One second more would be
// 2147484000, above INT_MAX, so the result sticks to the limit; the negative side does the same at
// INT_MIN.
TEST(MsFromSeconds, SaturatesAtBothEnds) {
  const struct {
    int seconds;
    int ms;
  } rows[] = {
      {0, 0},
      {1, 1000},
      {-1, -1000},
      {2147483, 2147483000},
      {2147484, INT_MAX},
      {INT_MAX, INT_MAX},
      {-2147483, -2147483000},
      {-2147484, INT_MIN},
      {INT_MIN, INT_MIN},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(ms_from_seconds(row.seconds), row.ms) << "seconds " << row.seconds;
  }
}

// Without saturation, INT_MAX * 1000 cut to 32 bits would be -1000, a timer that has already run
// out. Saturated to INT_MAX ms it has 214748364 ticks left at arming.
TEST_F(FakeClock, LongTimeoutNeverRunsOutAtOnce) {
  rk_timer timer{};
  ticks_.set(42);
  timer_set(&timer, ms_from_seconds(INT_MAX));
  EXPECT_GT(timer_read(&timer), 0);
}

// ---- naps on the real clock ------------------------------------------------

using Clock = std::chrono::steady_clock;
using rk512::test::ms_since;

// Passing a null new action or signal set makes sigaction and sigprocmask report the current state
// without changing it. A failed ASSERT leaves only this helper; the calling test goes on. An
// it_value of zero means the timer is disarmed.
void expect_alarm_ignored_and_disarmed(const char* context) {
  struct sigaction current {};
  ASSERT_EQ(sigaction(SIGALRM, nullptr, &current), 0);
  EXPECT_EQ(current.sa_handler, SIG_IGN) << context;
  itimerval timer{};
  ASSERT_EQ(getitimer(ITIMER_REAL, &timer), 0);
  EXPECT_EQ(timer.it_value.tv_sec, 0) << context;
  EXPECT_EQ(timer.it_value.tv_usec, 0) << context;
  EXPECT_EQ(timer.it_interval.tv_sec, 0) << context;
  EXPECT_EQ(timer.it_interval.tv_usec, 0) << context;
  sigset_t blocked;
  ASSERT_EQ(sigprocmask(SIG_BLOCK, nullptr, &blocked), 0);
  EXPECT_FALSE(sigismember(&blocked, SIGALRM)) << context << ": SIGALRM left blocked";
}

// Does nothing; its address is what counts, as the tests use it to see whether the SIGALRM action
// was replaced.
void known_handler(int) {}

// The handler installed first makes the later SIG_IGN meaningful: the nap must have set it, and it
// does not put the previous handler back. The lengths include a whole second and the values just
// below it, since an itimerval splits its time into seconds and microseconds below 1000000.
TEST(Nap, WaitsAtLeastItsLengthThenLeavesTheAlarmIgnored) {
  struct sigaction mine {};
  mine.sa_handler = known_handler;
  ASSERT_EQ(sigaction(SIGALRM, &mine, nullptr), 0);

  // In a row: each nap must also find SIGALRM deliverable after the last one.
  const int lengths[] = {1000, 999, 10, 1};
  for (const int length : lengths) {
    const Clock::time_point start = Clock::now();
    nap(length);
    const long long waited = ms_since(start);
    // There is no upper limit, because a busy machine may wake the process much later.
    EXPECT_GE(waited, length) << "nap of " << length << " ms";
    expect_alarm_ignored_and_disarmed(("after a nap of " + std::to_string(length)).c_str());
  }
}

// The wait depends on the second argument alone: even a record of zeros, with no time left, waits
// the full 20 ms.
TEST(Nap, TimerWaitNapsAndLeavesTheRecordAlone) {
  const rk_timer untouched_cases[] = {{1, 2, 3, 4}, {0, 0, 0, 0}, {-1, INT_MIN, INT_MAX, -7}};
  for (const rk_timer& before : untouched_cases) {
    rk_timer timer = before;
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(timer_wait(&timer, 20), 0);
    EXPECT_GE(ms_since(start), 20);
    EXPECT_EQ(timer.start_ticks, before.start_ticks);
    EXPECT_EQ(timer.end_ticks, before.end_ticks);
    EXPECT_EQ(timer.total_ms, before.total_ms);
    EXPECT_EQ(timer.rest_ms, before.rest_ms);
  }
}

// SA_RESTART is set so that installing the same handler again without that flag would also be
// noticed. The null timer shows that timer_wait does not need a record for these lengths.
TEST(Nap, OfZeroOrLessTouchesNothing) {
  struct sigaction mine {};
  mine.sa_handler = known_handler;
  mine.sa_flags = SA_RESTART;
  ASSERT_EQ(sigaction(SIGALRM, &mine, nullptr), 0);

  const int lengths[] = {0, -1, INT_MIN};
  for (const int length : lengths) {
    nap(length);
    EXPECT_EQ(timer_wait(nullptr, length), 0);
    struct sigaction current {};
    ASSERT_EQ(sigaction(SIGALRM, nullptr, &current), 0);
    EXPECT_EQ(current.sa_handler, known_handler) << "nap(" << length << ") took SIGALRM";
    EXPECT_EQ(current.sa_flags & SA_RESTART, SA_RESTART) << "nap(" << length << ")";
    itimerval timer{};
    ASSERT_EQ(getitimer(ITIMER_REAL, &timer), 0);
    EXPECT_EQ(timer.it_value.tv_sec, 0) << "nap(" << length << ") armed the timer";
    EXPECT_EQ(timer.it_value.tv_usec, 0) << "nap(" << length << ") armed the timer";
  }
}

// A volatile sig_atomic_t may be written in a handler and read by the code it interrupts. The sum
// is written out because ++ on a volatile object is deprecated in C++20.
volatile sig_atomic_t usr1_count = 0;
void count_usr1(int) {
  usr1_count = usr1_count + 1;
}

// About 13 signals fall into the 400 ms. A nap that returned after the first interrupted pause
// would last only some 30 ms.
TEST(Nap, OtherCaughtSignalsDoNotEndItEarly) {
  struct sigaction counting {};
  counting.sa_handler = count_usr1;
  ASSERT_EQ(sigaction(SIGUSR1, &counting, nullptr), 0);

  // SIGUSR1 every 30 ms on the monotonic clock, apart from the nap's own timer.
  sigevent event{};
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = SIGUSR1;
  timer_t ticker;
  ASSERT_EQ(timer_create(CLOCK_MONOTONIC, &event, &ticker), 0);
  itimerspec every_30ms{};
  every_30ms.it_value.tv_nsec = 30'000'000;
  // Without an interval the timer would fire once and test only a single interruption.
  every_30ms.it_interval.tv_nsec = 30'000'000;
  ASSERT_EQ(timer_settime(ticker, 0, &every_30ms, nullptr), 0);

  const Clock::time_point start = Clock::now();
  nap(400);
  const long long waited = ms_since(start);
  timer_delete(ticker);

  EXPECT_GE(waited, 400);
  // Without a signal during the nap, the length check above would prove nothing about
  // interruptions.
  EXPECT_GE(usr1_count, 1) << "no SIGUSR1 came during the nap";
  expect_alarm_ignored_and_disarmed("after a nap with SIGUSR1");
}

TEST(Nap, ManyShortNapsInARowAllEnd) {
  // An alarm that beats the pause must still end its nap; a lost one hangs
  // here until CTest's timeout.
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < 300; ++i) nap(1);
  EXPECT_GE(ms_since(start), 300);
  expect_alarm_ignored_and_disarmed("after 300 naps of 1 ms");
}

// An application's handler that the nap's alarm interrupts must run to its
// end. The handler takes 20 ms and a child process sends its signal every
// 17 ms, so that the alarms of short naps keep falling inside a handler.
// Handlers that come faster than they finish leave the application no time
// of its own: the child sends one burst and ends.
constexpr long kHandlerNs = 20'000'000;
// Shorter than the handler's 20 ms, so the next signal arrives while SIGUSR1 is still blocked by
// the running handler. It stays pending and starts a new handler as soon as that one returns. 50
// signals make a burst of about 850 ms.
constexpr long kSendEveryNs = 17'000'000;
constexpr int kBurst = 50;

// A handler that is left by a jump instead of a return raises the first count but not the second.
volatile sig_atomic_t handlers_entered = 0;
volatile sig_atomic_t handlers_finished = 0;

long long monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Spins on elapsed time instead of sleeping, so an interrupting alarm cannot shorten it.
// clock_gettime may be called from a signal handler.
void slow_usr1(int) {
  handlers_entered = handlers_entered + 1;
  const long long start = monotonic_ns();
  while (monotonic_ns() - start < kHandlerNs) {
  }
  handlers_finished = handlers_finished + 1;
}

// Runs in the child and waits for one byte before it sends. It leaves through _exit, which skips
// the exit handlers and stdio buffers inherited from the test process.
[[noreturn]] void send_burst(pid_t target, int go_fd) {
  char go = 0;
  if (read(go_fd, &go, 1) != 1) _exit(1);
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (int i = 0; i < kBurst; ++i) {
    kill(target, SIGUSR1);
    // Each send time is reckoned from the previous planned time, so the time spent in kill does
    // not add up. tv_nsec has to stay below one second: 990000000 + 17000000 becomes 7000000 with
    // one second carried. One subtraction is enough because the step is shorter than a second.
    next.tv_nsec += kSendEveryNs;
    if (next.tv_nsec >= 1'000'000'000) {
      next.tv_nsec -= 1'000'000'000;
      ++next.tv_sec;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
  _exit(0);
}

// The handler is installed before the fork, as SIGUSR1 would otherwise end the process. The
// parent's pid is also taken before the fork, because getpid in the child returns the child's own.
TEST(Nap, ApplicationHandlersItInterruptsRunToTheirEnd) {
  struct sigaction slow {};
  slow.sa_handler = slow_usr1;
  ASSERT_EQ(sigaction(SIGUSR1, &slow, nullptr), 0);
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  const pid_t target = getpid();
  const pid_t sender = fork();
  ASSERT_GE(sender, 0);
  if (sender == 0) send_burst(target, go[0]);
  ASSERT_EQ(write(go[1], "g", 1), 1);

  // Short naps until the burst is over; the bound only guards against a hang.
  int naps = 0;
  pid_t reaped = 0;
  while (reaped == 0 && naps < 3000) {
    nap(3);
    ++naps;
    // WNOHANG returns 0 while the child still runs and its pid once it has ended. An error gives
    // -1, which also leaves the loop and fails the check on reaped below. 3000 naps of 3 ms allow
    // at least 9 seconds.
    reaped = waitpid(sender, nullptr, WNOHANG);
  }
  // On a timeout the child is killed and reaped, so it neither sends further signals nor outlives
  // the test.
  if (reaped == 0) {
    kill(sender, SIGKILL);
    waitpid(sender, nullptr, 0);
  }
  close(go[0]);
  close(go[1]);
  signal(SIGUSR1, SIG_DFL);

  EXPECT_EQ(reaped, sender) << "the burst did not end within " << naps << " naps";
  // Pending SIGUSR1 signals do not queue, so fewer than 50 handlers may run; 10 is a deliberately
  // loose minimum.
  EXPECT_GE(handlers_entered, 10) << "too few signals came to test anything";
  EXPECT_EQ(handlers_finished, handlers_entered) << "handlers abandoned halfway";
  expect_alarm_ignored_and_disarmed("after naps among slow handlers");
}

// Uses the real tick source, without the fixture. The limit is 510 instead of 500 because arming
// and reading fall somewhere inside a 10 ms tick. A slow machine may bring the rest down to 0 but
// never below.
TEST(Nap, RealClockTimerCountsDownInTicks) {
  rk_timer timer{};
  timer_set(&timer, 1000);
  nap(500);
  const int rest = timer_read(&timer);
  EXPECT_EQ(rest % 10, 0);
  EXPECT_GE(rest, 0);
  EXPECT_LE(rest, 510) << "half a second passed but the timer did not see it";
}

}  // namespace
}  // namespace rk512::client
