// The line trace of --trace FILE: what went over the line and when, for the
// technician who asks why a line misbehaves. One timestamped line per burst
// of bytes with its direction, the decoded telegrams as the caller words
// them, each timer that ran out with the gap it measured, and the line's
// own events (opened, lost). A trace that is off does no work at all.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "line_char.h"

namespace rk512::line {

enum class Direction { kSent, kReceived };

class LineTrace {
 public:
  using Clock = std::chrono::steady_clock;

  // How much goes into the file (the rc-file's IODEBUG): 0 nothing, 1 the
  // telegrams, timers that ran out and line events, 2 and above the bytes
  // as well.
  static constexpr int kLevelTelegrams = 1;
  static constexpr int kLevelBytes = 2;

  struct Options {
    int level = kLevelBytes;
    // The line's rate: bytes closer together than three character times
    // (plus a little for the scheduler) make one burst.
    int baud = 9600;
    // Where the trace reads the time when a call brings none; the tests
    // put a fake clock here.
    std::function<Clock::time_point()> clock;
    // The wall-clock time that the clock's reading at open corresponds to;
    // unset: the system's time at open.
    std::chrono::system_clock::time_point wall_at_open{};
  };

  LineTrace() = default;  // off
  ~LineTrace();
  LineTrace(const LineTrace&) = delete;
  LineTrace& operator=(const LineTrace&) = delete;

  // Opens (truncates) the file, created with mode 0644 if it is new. A
  // level of 0 leaves the trace off and creates no file. False, with the
  // reason in *error, when the file cannot be written, or path is a
  // symbolic link, anything but a regular file, or a file with other hard
  // links; such a file is left as it is.
  bool open(const std::string& path, const Options& options, std::string* error);
  // Writes what is pending and closes; the trace is off afterwards.
  void close();
  bool on() const { return file_ != nullptr; }

  // Bytes as they went out, or characters as they came in with their line
  // errors (marked after the byte: P parity, F framing, O overrun, and BRK
  // for a break). Bytes in the same direction within a burst gap join the
  // burst of the line before.
  // Below the byte level only the time of the last byte is kept, for the
  // gaps of ran_out.
  void sent(std::span<const std::uint8_t> bytes) {
    if (on()) add_sent(bytes, now());
  }
  void sent(std::span<const std::uint8_t> bytes, Clock::time_point at) {
    if (on()) add_sent(bytes, at);
  }
  void received(std::span<const LineChar> chars) {
    if (on()) add_received(chars, now());
  }
  void received(std::span<const LineChar> chars, Clock::time_point at) {
    if (on()) add_received(chars, at);
  }

  // A telegram as the caller decoded it ("FETCH DB100 DW0 10 words").
  void telegram(Direction direction, std::string_view text) {
    if (on()) write_telegram(direction, text, now());
  }
  void telegram(Direction direction, std::string_view text, Clock::time_point at) {
    if (on()) write_telegram(direction, text, at);
  }

  // A timer (ZVZ, QVZ, BWZ, ...) that ran out: the line gives its limit and
  // the gap since the last byte, in which direction that byte went.
  void ran_out(std::string_view timer, std::chrono::milliseconds limit) {
    if (on()) write_ran_out(timer, limit, now());
  }
  void ran_out(std::string_view timer, std::chrono::milliseconds limit, Clock::time_point at) {
    if (on()) write_ran_out(timer, limit, at);
  }

  // Anything else worth a line: opened, lost, a result.
  void event(std::string_view text) {
    if (on()) write_event(text, now());
  }
  void event(std::string_view text, Clock::time_point at) {
    if (on()) write_event(text, at);
  }

  // Ends a burst whose last byte is more than a burst gap old, so that the
  // file is current while the line is quiet. The loop calls it when it wakes.
  void idle(Clock::time_point at) {
    if (on() && burst_open_ && at - burst_last_ > burst_gap_) end_burst();
  }
  void idle() {
    if (on() && burst_open_) idle(now());
  }

 private:
  Clock::time_point now() const { return clock_ ? clock_() : Clock::now(); }
  void add_sent(std::span<const std::uint8_t> bytes, Clock::time_point at);
  void add_received(std::span<const LineChar> chars, Clock::time_point at);
  void start_or_join(Direction direction, Clock::time_point at);
  void append_byte(std::uint8_t byte, std::uint8_t errors);
  void end_burst();
  void write_telegram(Direction direction, std::string_view text, Clock::time_point at);
  void write_ran_out(std::string_view timer, std::chrono::milliseconds limit, Clock::time_point at);
  void write_event(std::string_view text, Clock::time_point at);
  void write_line(Clock::time_point at, std::string_view tag, std::string_view text);
  std::string stamp(Clock::time_point at) const;

  std::FILE* file_ = nullptr;
  int level_ = 0;
  std::function<Clock::time_point()> clock_;
  Clock::time_point steady_at_open_{};
  std::chrono::system_clock::time_point wall_at_open_{};
  Clock::duration burst_gap_{};

  // The burst being gathered.
  bool burst_open_ = false;
  Direction burst_direction_ = Direction::kSent;
  Clock::time_point burst_first_{};
  Clock::time_point burst_last_{};
  std::string burst_text_;
  int burst_count_ = 0;

  // The last byte seen, for the gaps of timers that ran out.
  bool any_byte_ = false;
  Direction last_direction_ = Direction::kSent;
  Clock::time_point last_byte_{};
};

}  // namespace rk512::line
