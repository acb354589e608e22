/*
 * Collects reports about jobs, the line and the host blocks in a private set of 32-bit words and
 * copies that set into the shared segment. A report takes the one mutex, changes its words and
 * publishes before letting go, so the job engine and a line thread never interleave. count() and
 * last_error() rely on the caller's lock, while counted() takes it itself. The value kUnused marks
 * a field without a report, so clock times and jitter are clamped below it and counts wrap to 0
 * before reaching it.
 */
#include "server_status.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace rk512::server {

namespace st = shm::status;

namespace {

// The 3964R line status numbers of a timeout: no reaction in time (1), no
// acknowledgement (12). The clients' texts give them these meanings.
constexpr std::uint8_t kReceiveTimeout = 1;
constexpr std::uint8_t kSendTimeout = 12;
// What the job engine gives a request its checks refuse.
constexpr std::uint8_t kRequestError = 0x0C;

// The largest value a field holds that is not kUnused.
constexpr std::uint32_t kLargest = st::kUnused - 1;

std::uint32_t wall_seconds() {
  const std::time_t now = std::time(nullptr);
  return now <= 0 ? 0 : static_cast<std::uint32_t>(std::min<std::time_t>(now, kLargest));
}

std::uint32_t clamped_us(std::uint64_t us) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(us, kLargest));
}

// A 64-bit count as a field: from 0xFFFFFFFE on to 0, as count() goes.
std::uint32_t wrapped(std::uint64_t n) {
  // The divisor equals kUnused, so the remainder can never be mistaken for the marker.
  return static_cast<std::uint32_t>(n % (std::uint64_t{kLargest} + 1));
}

}  // namespace

// One byte per part: "1.4.2" gives 0x010402. Missing parts count as 0, and text without a leading
// number gives 0. A part above 255 is capped so that it cannot spill into its neighbour: "1.300.0"
// gives 0x01FF00.
std::uint32_t packed_version(const char* version) {
  unsigned major = 0, minor = 0, patch = 0;
  if (std::sscanf(version, "%u.%u.%u", &major, &minor, &patch) < 1) return 0;
  return std::min(major, 255u) << 16 | std::min(minor, 255u) << 8 | std::min(patch, 255u);
}

ServerStatus::ServerStatus(shm::SegmentView segment, st::ControllerKind kind) : segment_(segment) {
  word(st::kLayout) = st::kLayoutValue;
  word(st::kVersion) = packed_version(RK512_VERSION);
  word(st::kStarted) = wall_seconds();
  word(st::kController) = kind;
  const bool line = kind != st::kSimulation;
  for (const std::size_t offset :
       {st::kLineState, st::kLineDownSince, st::kReopenAttempts, st::kRetries, st::kNaks,
        st::kBccErrors, st::kLateReactionsDropped, st::kOwnTelegramsAnswered})
    word(offset) = line ? 0 : st::kUnused;
  word(st::kLatencyTimerMs) = st::kUnused;  // until the line's open has looked
  if (line) {
    word(st::kLineState) = st::kLineDown;
    word(st::kLineDownSince) = word(st::kStarted);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  publish();
}

// The marker must be tested first: adding 1 to an unused field would not give a first count of 1.
void ServerStatus::count(std::size_t offset) {
  std::uint32_t& w = word(offset);
  if (w == st::kUnused)
    w = 1;  // its first report
  else
    w = w == kLargest ? 0 : w + 1;
}

// A failure with stat3964 at 0 passed the line and is put down to the controller; 1 and 12 are
// timeouts, any other value a line error. A fetch that ends with stat3964 12 thus raises
// kFailedLineTimeout and leaves kFailedFetch as the kind of the last error.
void ServerStatus::job_finished(JobKind kind, const ControllerStatus& outcome,
                                std::chrono::microseconds took) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (outcome.ok())
    count(kind == JobKind::kFetch   ? st::kFetchesDone
          : kind == JobKind::kWrite ? st::kWritesDone
                                    : st::kPollReadsDone);
  else if (outcome.stat3964 == 0)
    count(st::kFailedController);
  else if (outcome.stat3964 == kReceiveTimeout || outcome.stat3964 == kSendTimeout)
    count(st::kFailedLineTimeout);
  else
    count(st::kFailedLineError);
  if (!outcome.ok())
    last_error(kind == JobKind::kFetch   ? st::kFailedFetch
               : kind == JobKind::kWrite ? st::kFailedWrite
                                         : st::kFailedPollRead,
               outcome.stat3964, outcome.stat512);
  // A negative duration adds nothing; cast to unsigned it would add a huge one. The total is split
  // over two words published together: 5,000,000,000 us reads as high 1, low 705,032,704.
  busy_us_ += took.count() < 0 ? 0 : static_cast<std::uint64_t>(took.count());
  word(st::kBusyUsLow) = static_cast<std::uint32_t>(busy_us_);
  word(st::kBusyUsHigh) = static_cast<std::uint32_t>(busy_us_ >> 32);
  publish();
}

void ServerStatus::job_refused() {
  std::lock_guard<std::mutex> lock(mutex_);
  count(st::kFailedRefused);
  last_error(st::kRefusedRequest, 0, kRequestError);
  publish();
}

void ServerStatus::last_error(std::uint32_t kind, std::uint8_t stat3964, std::uint8_t stat512) {
  word(st::kLastErrorTime) = wall_seconds();
  word(st::kLastError) = kind << 16 | std::uint32_t{stat3964} << 8 | stat512;
}

void ServerStatus::poll_read_started(std::chrono::microseconds lateness) {
  const std::uint64_t us = lateness.count() < 0 ? 0 : static_cast<std::uint64_t>(lateness.count());
  std::lock_guard<std::mutex> lock(mutex_);
  jitter_sum_us_ += us;
  // Raised before the division below, which therefore never divides by 0. Latenesses of 100, 400
  // and 101 us give last 101, mean 200 and max 400.
  ++jitter_reads_;
  word(st::kJitterLastUs) = clamped_us(us);
  word(st::kJitterMeanUs) = clamped_us(jitter_sum_us_ / jitter_reads_);
  word(st::kJitterMaxUs) = std::max(word(st::kJitterMaxUs), clamped_us(us));
  publish();
}

void ServerStatus::line_up() {
  std::lock_guard<std::mutex> lock(mutex_);
  word(st::kLineState) = st::kLineUp;
  word(st::kLineDownSince) = 0;
  word(st::kReopenAttempts) = 0;
  publish();
}

void ServerStatus::line_down() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The constructor already sets a real line down, so a report before the first line_up() leaves
  // the start time and the reopen count alone.
  if (word(st::kLineState) != st::kLineDown) {
    word(st::kLineState) = st::kLineDown;
    word(st::kLineDownSince) = wall_seconds();
    word(st::kReopenAttempts) = 0;
    publish();
  }
}

// Not for use with the lock held: std::mutex is not recursive, which is why job_finished() calls
// count() directly.
void ServerStatus::counted(std::size_t offset) {
  std::lock_guard<std::mutex> lock(mutex_);
  count(offset);
  publish();
}

void ServerStatus::reopen_attempt() {
  counted(st::kReopenAttempts);
}
void ServerStatus::retry() {
  counted(st::kRetries);
}
void ServerStatus::nak() {
  counted(st::kNaks);
}
void ServerStatus::bcc_error() {
  counted(st::kBccErrors);
}
void ServerStatus::late_reaction_dropped() {
  counted(st::kLateReactionsDropped);
}
void ServerStatus::own_telegram_answered() {
  counted(st::kOwnTelegramsAnswered);
}

void ServerStatus::latency_timer(int ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  word(st::kLatencyTimerMs) = ms < 0 ? st::kUnused : static_cast<std::uint32_t>(ms);
  publish();
}

void ServerStatus::host_blocks(const HostStatusView& view) {
  std::lock_guard<std::mutex> lock(mutex_);
  const shm::StatusWords before = words_;
  // The full number of blocks, even when it exceeds the kHostRows rows filled below.
  word(st::kHostBlockCount) = wrapped(view.blocks.size());
  word(st::kHostRefusedRequest) = wrapped(view.refused_request);
  for (std::size_t row = 0; row < st::kHostRows; ++row) {
    HostBlockCounters c;  // a row past the blocks: all 0
    const bool held = row < view.blocks.size();
    if (held) c = view.blocks[row];
    const auto field = [&](std::size_t f) -> std::uint32_t& {
      return word(st::host_field(row, f));
    };
    // The cast to unsigned char keeps a negative char from spreading into the upper bits. Area 'D'
    // with db 10 gives 0x44000A.
    field(st::kHostId) =
        held ? std::uint32_t{static_cast<unsigned char>(c.id.area)} << 16 | c.id.db : 0;
    field(st::kHostSends) = wrapped(c.sends);
    field(st::kHostFetches) = wrapped(c.fetches);
    field(st::kHostRefusedPastEnd) = wrapped(c.refused_past_end);
    field(st::kHostRefusedFlagSet) = wrapped(c.refused_flag_set);
    field(st::kHostFlagsSet) = wrapped(c.flags_set);
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(c.last_telegram.time_since_epoch())
            .count();
    field(st::kHostLastTelegram) =
        seconds <= 0 ? 0 : static_cast<std::uint32_t>(std::min<std::int64_t>(seconds, kLargest));
    field(st::kHostClientWrites) = wrapped(c.client_writes);
  }
  if (words_ != before) publish();
}

}  // namespace rk512::server
