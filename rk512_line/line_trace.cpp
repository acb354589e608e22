/*
 * Gathers bytes into bursts and writes them, with telegrams, expired timers and events, as
 * timestamped lines to a trace file. A burst stays in memory until the direction changes, a gap is
 * too long, another kind of line comes or the trace closes, so the file keeps the order of the
 * calls. All output goes through write_line(), which needs an open file; the inline wrappers of
 * the class check that before they call in here. There is no lock, so calls must not overlap.
 */
#include "line_trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace rk512::line {

namespace {

constexpr int kBytesPerLine = 32;
constexpr int kBitsPerCharacter = 11;  // start, 8 data, parity, stop
constexpr int kBurstCharacters = 3;
constexpr std::chrono::milliseconds kSchedulerSlack{2};

// Where the bytes of a line start, after "HH:MM:SS.uuuuuu" and the tag.
constexpr std::string_view kContinuation = "                   ";
// The time takes 15 characters and the tag with its two spaces 4, so 19 in all; sizeof also counts
// the closing zero, hence the minus one.
static_assert(kContinuation.size() == sizeof "HH:MM:SS.uuuuuu -> " - 1);

const char* byte_tag(Direction direction) {
  return direction == Direction::kSent ? "->" : "<-";
}
const char* telegram_tag(Direction direction) {
  return direction == Direction::kSent ? "=>" : "<=";
}
const char* direction_word(Direction direction) {
  return direction == Direction::kSent ? "sent" : "received";
}

// Cuts off fractions: a gap of 219.9 ms is shown as 219.
long whole_ms(std::chrono::steady_clock::duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The trace often goes where others may write too (/tmp): never through a
// symbolic link, never waiting on a pipe, and only into a regular file that
// has no other name (a hard link points as surely as a symbolic one), looked
// at before anything in it is cut, so that a planted name cannot make a
// server that runs as root overwrite a file of root's.
std::FILE* open_file(const std::string& path, std::string* error) {
  // O_TRUNC is left out on purpose, since the file may be cut only after the checks below. With
  // O_NONBLOCK a pipe without a reader fails at once and does not hang the open.
  const int fd = ::open(path.c_str(),
                        O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
  if (fd < 0) {
    // Saved first, because building the message may itself change errno.
    const int open_error = errno;
    *error = open_error == ELOOP
                 ? "the trace file " + path + " is a symbolic link; not following it"
                 : "cannot write the trace file " + path + ": " + std::strerror(open_error);
    return nullptr;
  }
  // The checks look at the open descriptor and not at the path, so the file that is checked is the
  // one that is cut. The first failure ends the chain, and ftruncate comes last so that a refused
  // file keeps its contents.
  struct stat st {};
  std::string refusal;
  if (fstat(fd, &st) != 0) {
    refusal = std::string(": ") + std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    refusal = " is not a regular file";
  } else if (st.st_nlink > 1) {
    refusal = " has other names (hard links)";
  } else if (ftruncate(fd, 0) != 0) {
    refusal = std::string(": ") + std::strerror(errno);
  }
  // On success the stream owns the descriptor and fclose() closes it; on failure it is still ours
  // and is closed below.
  std::FILE* file = refusal.empty() ? fdopen(fd, "w") : nullptr;
  if (file == nullptr) {
    // No refusal yet means that fdopen() itself failed.
    if (refusal.empty()) refusal = std::string(": ") + std::strerror(errno);
    *error = "cannot write the trace file " + path + refusal;
    ::close(fd);
  }
  return file;
}

}  // namespace

LineTrace::~LineTrace() {
  close();
}

// A trace that was open is closed first, even if the new open then fails or the level is 0. The
// members change only once the file is open, so a failure leaves the trace off.
bool LineTrace::open(const std::string& path, const Options& options, std::string* error) {
  close();
  if (options.level <= 0) return true;
  std::FILE* file = open_file(path, error);
  if (file == nullptr) return false;
  file_ = file;
  level_ = options.level;
  clock_ = options.clock;
  // Needs clock_ to be set already. This reading and wall_at_open_ form the pair from which
  // stamp() works out each time of day.
  steady_at_open_ = now();
  wall_at_open_ = options.wall_at_open == std::chrono::system_clock::time_point{}
                      ? std::chrono::system_clock::now()
                      : options.wall_at_open;
  // A rate of zero or less would break the division below.
  const int baud = options.baud > 0 ? options.baud : 9600;
  // At 9600 baud three characters of 11 bits take 3437 us; with the 2 ms of slack the gap is 5437
  // us.
  burst_gap_ = std::chrono::microseconds(1000000LL * kBitsPerCharacter * kBurstCharacters / baud) +
               kSchedulerSlack;
  burst_open_ = false;
  any_byte_ = false;
  return true;
}

void LineTrace::close() {
  if (file_ == nullptr) return;
  // Must come before fclose(), as it still writes to the file.
  if (burst_open_) end_burst();
  std::fclose(file_);
  file_ = nullptr;
}

void LineTrace::add_sent(std::span<const std::uint8_t> bytes, Clock::time_point at) {
  if (bytes.empty()) return;
  if (level_ >= kLevelBytes) {
    start_or_join(Direction::kSent, at);
    for (const std::uint8_t b : bytes) append_byte(b, kNoLineError);
  }
  // Kept at every level, because write_ran_out() measures from the last byte even when no bytes
  // are traced.
  any_byte_ = true;
  last_direction_ = Direction::kSent;
  last_byte_ = at;
}

void LineTrace::add_received(std::span<const LineChar> chars, Clock::time_point at) {
  if (chars.empty()) return;
  if (level_ >= kLevelBytes) {
    start_or_join(Direction::kReceived, at);
    for (const LineChar& c : chars) append_byte(c.byte, c.errors);
  }
  any_byte_ = true;
  last_direction_ = Direction::kReceived;
  last_byte_ = at;
}

void LineTrace::start_or_join(Direction direction, Clock::time_point at) {
  // The gap runs from the latest call and not from the start of the burst, so a steady stream
  // stays one burst however long it lasts. A gap of exactly burst_gap_ still joins.
  if (burst_open_ && (direction != burst_direction_ || at - burst_last_ > burst_gap_)) end_burst();
  if (!burst_open_) {
    burst_open_ = true;
    burst_direction_ = direction;
    burst_first_ = at;
    burst_text_.clear();
    burst_count_ = 0;
  }
  burst_last_ = at;
}

void LineTrace::append_byte(std::uint8_t byte, std::uint8_t errors) {
  // The separator goes before a byte, so a burst never ends in one. With 32 bytes gathered, the
  // next one starts a new row, indented to line up with the first.
  if (burst_count_ > 0) burst_text_ += burst_count_ % kBytesPerLine == 0 ? "\n" : " ";
  if (burst_count_ > 0 && burst_count_ % kBytesPerLine == 0) burst_text_ += kContinuation;
  char hex[4];
  std::snprintf(hex, sizeof hex, "%02X", byte);
  burst_text_ += hex;
  // Several marks may follow one byte: 41 with a parity and a framing error becomes "41!PF".
  if (errors != kNoLineError) {
    burst_text_ += '!';
    if ((errors & kBreak) != 0) burst_text_ += "BRK";
    if ((errors & kParityError) != 0) burst_text_ += 'P';
    if ((errors & kFramingError) != 0) burst_text_ += 'F';
    if ((errors & kOverrun) != 0) burst_text_ += 'O';
  }
  ++burst_count_;
}

void LineTrace::end_burst() {
  burst_open_ = false;
  // Stamped with the time of the first byte, although it is written only when the burst ends.
  write_line(burst_first_, byte_tag(burst_direction_), burst_text_);
}

void LineTrace::write_telegram(Direction direction, std::string_view text, Clock::time_point at) {
  if (burst_open_) end_burst();
  write_line(at, telegram_tag(direction), text);
}

// A line may read "QVZ 2000 ms ran out: 2003 ms since the last byte sent".
void LineTrace::write_ran_out(std::string_view timer, std::chrono::milliseconds limit,
                              Clock::time_point at) {
  if (burst_open_) end_burst();
  std::string text = std::string(timer) + " " + std::to_string(limit.count()) + " ms ran out: ";
  if (any_byte_) {
    text += std::to_string(whole_ms(at - last_byte_)) + " ms since the last byte " +
            direction_word(last_direction_);
  } else {
    text += "no byte yet";
  }
  write_line(at, "!!", text);
}

void LineTrace::write_event(std::string_view text, Clock::time_point at) {
  if (burst_open_) end_burst();
  write_line(at, "**", text);
}

void LineTrace::write_line(Clock::time_point at, std::string_view tag, std::string_view text) {
  const std::string when = stamp(at);
  // The views need not end in a zero, so their lengths are passed as precisions.
  std::fprintf(file_, "%s %.*s %.*s\n", when.c_str(), static_cast<int>(tag.size()), tag.data(),
               static_cast<int>(text.size()), text.data());
  // A trace is read while the line misbehaves, and may be all that is left
  // after a crash.
  std::fflush(file_);
}

// Adds the steady time since open to the wall time at open, so setting the system clock meanwhile
// does not disturb the order or the gaps. If the trace opened at 12:00:00, a moment 1.5 s later
// reads 12:00:01.500000, in local time.
std::string LineTrace::stamp(Clock::time_point at) const {
  const auto wall = wall_at_open_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                        at - steady_at_open_);
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::microseconds>(wall.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(since_epoch / 1000000);
  const long micros = static_cast<long>(since_epoch % 1000000);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  // The remainder is negative for times before the epoch, and a sign would spoil the fixed width.
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%06ld", local.tm_hour, local.tm_min,
                local.tm_sec, micros < 0 ? 0 : micros);
  return text;
}

}  // namespace rk512::line
