// The line trace on a fake clock: bursts and their directions, line errors,
// telegram lines, timers that ran out with their gaps, the levels, and a
// trace that is off.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "line_char.h"
#include "line_trace.h"
#include "test_support.h"

namespace {

using rk512::line::Direction;
using rk512::line::LineChar;
using rk512::line::LineTrace;
using Bytes = std::vector<std::uint8_t>;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// A clock the test moves by hand; it counts how often it is read.
struct FakeClock {
  LineTrace::Clock::time_point now{std::chrono::hours(1000)};
  int reads = 0;
};

class TraceTest : public ::testing::Test {
 protected:
  void open(int level, int baud = 9600) {
    LineTrace::Options options;
    options.level = level;
    options.baud = baud;
    options.clock = [this] {
      ++clock_.reads;
      return clock_.now;
    };
    options.wall_at_open = std::chrono::system_clock::time_point(std::chrono::seconds(wall_s_));
    std::string error;
    ASSERT_TRUE(trace_.open(path(), options, &error)) << error;
    start_ = clock_.now;
  }
  std::string path() const { return dir_.file("trace"); }
  LineTrace::Clock::time_point at(microseconds offset) const { return start_ + offset; }
  // The lines of the file, each without its time stamp.
  std::vector<std::string> lines() {
    trace_.close();
    std::vector<std::string> out;
    std::istringstream in(rk512::test::read_file(path()));
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(kStampWidth + 1));
    return out;
  }
  std::string stamps() {
    trace_.close();
    return rk512::test::read_file(path());
  }

  static constexpr std::size_t kStampWidth = 15;  // HH:MM:SS.uuuuuu
  const long wall_s_ = 1700000000;
  rk512::test::TempDir dir_;
  FakeClock clock_;
  LineTrace trace_;
  LineTrace::Clock::time_point start_;
};

TEST_F(TraceTest, OneLinePerBurstWithItsDirection) {
  open(LineTrace::kLevelBytes);  // at 9600 baud: bytes within about 5.4 ms join
  trace_.sent(Bytes{0x02}, at(microseconds(0)));
  trace_.received(std::vector<LineChar>{{0x10, 0}}, at(microseconds(3000)));
  trace_.sent(Bytes{0x00, 0x00, 0x45}, at(microseconds(4000)));
  trace_.sent(Bytes{0x44, 0x0A}, at(microseconds(9000)));   // 5 ms later: same burst
  trace_.sent(Bytes{0x10, 0x03}, at(microseconds(14500)));  // 5.5 ms later: a new one
  trace_.received(
      std::vector<LineChar>{{0x7E, rk512::line::kParityError | rk512::line::kFramingError},
                            {0x00, rk512::line::kBreak},
                            {0x41, rk512::line::kOverrun}},
      at(microseconds(20000)));
  const std::vector<std::string> expected = {
      "-> 02", "<- 10", "-> 00 00 45 44 0A", "-> 10 03", "<- 7E!PF 00!BRK 41!O",
  };
  EXPECT_EQ(lines(), expected);
}

TEST_F(TraceTest, TelegramsAndTimersThatRanOutWithTheirGaps) {
  open(LineTrace::kLevelBytes);
  trace_.ran_out("QVZ", milliseconds(2000), at(milliseconds(1)));
  trace_.sent(Bytes{0x02}, at(milliseconds(10)));
  trace_.ran_out("QVZ", milliseconds(2000), at(milliseconds(2011)));
  trace_.received(std::vector<LineChar>{{0x10, 0}}, at(milliseconds(2100)));
  trace_.received(std::vector<LineChar>{{0x00, 0}}, at(milliseconds(2101)));
  trace_.telegram(Direction::kReceived, "reaction 0x00 + 20 bytes", at(milliseconds(2102)));
  trace_.ran_out("ZVZ", milliseconds(220), at(milliseconds(2322)));
  trace_.telegram(Direction::kSent, "FETCH DB100 DW0 10 words", at(milliseconds(2400)));
  trace_.event("line lost: hang-up", at(milliseconds(2500)));
  const std::vector<std::string> expected = {
      "!! QVZ 2000 ms ran out: no byte yet",
      "-> 02",
      "!! QVZ 2000 ms ran out: 2001 ms since the last byte sent",
      "<- 10 00",  // the burst is written before the telegram that follows it
      "<= reaction 0x00 + 20 bytes",
      "!! ZVZ 220 ms ran out: 221 ms since the last byte received",
      "=> FETCH DB100 DW0 10 words",
      "** line lost: hang-up",
  };
  EXPECT_EQ(lines(), expected);
}

TEST_F(TraceTest, StampsAreTheWallTimeOfTheFirstByteToTheMicrosecond) {
  open(LineTrace::kLevelBytes);
  trace_.sent(Bytes{0x02}, at(microseconds(1234567)));
  trace_.sent(Bytes{0x03}, at(microseconds(1236000)));
  const std::string text = stamps();
  const std::time_t second = static_cast<std::time_t>(wall_s_ + 1);
  std::tm local{};
  localtime_r(&second, &local);
  char expected[64];
  std::snprintf(expected, sizeof expected, "%02d:%02d:%02d.234567 -> 02 03\n", local.tm_hour,
                local.tm_min, local.tm_sec);
  EXPECT_EQ(text, expected);
}

TEST_F(TraceTest, LongBurstsWrapUnderTheirFirstByte) {
  open(LineTrace::kLevelBytes);
  Bytes block(40);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i);
  trace_.received(std::vector<LineChar>(1, LineChar{0x02, 0}), at(microseconds(0)));
  trace_.sent(block, at(microseconds(100)));
  const std::string text = stamps();
  const std::size_t second_line = text.find('\n') + 1;
  const std::size_t third_line = text.find('\n', second_line) + 1;
  const std::string continuation = text.substr(third_line);
  EXPECT_EQ(continuation, std::string(kStampWidth + 4, ' ') + "20 21 22 23 24 25 26 27\n") << text;
  EXPECT_NE(text.find("-> 00 01 02"), std::string::npos) << text;
  EXPECT_NE(text.find(" 1E 1F\n"), std::string::npos) << text;
}

// Quiet for longer than a burst gap: idle writes the burst out; before
// that, it waits for more.
TEST_F(TraceTest, IdleEndsABurstOnlyAfterItsGap) {
  open(LineTrace::kLevelBytes, 300);  // a burst gap of 112 ms
  trace_.sent(Bytes{0x02}, at(milliseconds(0)));
  trace_.idle(at(milliseconds(112)));
  EXPECT_EQ(rk512::test::read_file(path()), "");
  trace_.sent(Bytes{0x03}, at(milliseconds(110)));
  trace_.idle(at(milliseconds(223)));
  EXPECT_NE(rk512::test::read_file(path()).find("-> 02 03\n"), std::string::npos);
}

// At the telegram level the bytes are left out, but the gaps are still
// measured from them.
TEST_F(TraceTest, TelegramLevelLeavesOutTheBytes) {
  open(LineTrace::kLevelTelegrams);
  trace_.sent(Bytes{0x02}, at(milliseconds(0)));
  trace_.ran_out("QVZ", milliseconds(550), at(milliseconds(551)));
  trace_.telegram(Direction::kSent, "SEND DB10 DW64 50 words", at(milliseconds(600)));
  const std::vector<std::string> expected = {
      "!! QVZ 550 ms ran out: 551 ms since the last byte sent",
      "=> SEND DB10 DW64 50 words",
  };
  EXPECT_EQ(lines(), expected);
}

// Off costs nothing: no file, and not even a look at the clock.
TEST_F(TraceTest, OffWritesNothingAndNeverReadsTheClock) {
  open(0);
  EXPECT_FALSE(trace_.on());
  EXPECT_FALSE(std::filesystem::exists(path()));
  trace_.sent(Bytes{0x02});
  trace_.received(std::vector<LineChar>{{0x10, 0}});
  trace_.telegram(Direction::kSent, "FETCH DB100 DW0 10 words");
  trace_.ran_out("QVZ", milliseconds(2000));
  trace_.event("line lost");
  trace_.idle();
  EXPECT_EQ(clock_.reads, 0);
  EXPECT_FALSE(std::filesystem::exists(path()));

  LineTrace never_opened;
  never_opened.sent(Bytes{0x02});
  never_opened.ran_out("ZVZ", milliseconds(220));
  EXPECT_FALSE(never_opened.on());
}

TEST(LineTrace, AFileThatCannotBeWrittenIsNamed) {
  LineTrace trace;
  std::string error;
  EXPECT_FALSE(trace.open("/nonexistent/dir/trace", LineTrace::Options{}, &error));
  EXPECT_NE(error.find("/nonexistent/dir/trace"), std::string::npos) << error;
  EXPECT_FALSE(trace.on());
}

// A name planted where the trace goes (/tmp, say) must not make a server
// that runs as root write through it: a symbolic link, dangling or not, a
// hard link to another file, a pipe (which would hang the open) and a
// directory are refused and left as they are; a plain file is truncated and
// written as before.
TEST(LineTrace, NeverWritesThroughAPlantedName) {
  rk512::test::TempDir dir;
  const std::string target = dir.file("root-only");
  const auto planted = [&] {
    rk512::test::write_file(target, "keep\n");
    chmod(target.c_str(), 0600);
  };
  struct Row {
    const char* name;
    std::function<void(const std::string&)> plant;  // puts something at the path
    std::string refusal;                            // in the error; empty: written
  };
  const Row rows[] = {
      {"symbolic link", [&](const std::string& at) { symlink(target.c_str(), at.c_str()); },
       "is a symbolic link; not following it"},
      {"dangling symbolic link",
       [&](const std::string& at) { symlink(dir.file("new").c_str(), at.c_str()); },
       "is a symbolic link; not following it"},
      {"hard link", [&](const std::string& at) { link(target.c_str(), at.c_str()); },
       "has other names (hard links)"},
      {"pipe", [&](const std::string& at) { mkfifo(at.c_str(), 0600); }, "cannot write"},
      {"directory", [&](const std::string& at) { mkdir(at.c_str(), 0700); }, "cannot write"},
      {"plain file", [&](const std::string& at) { rk512::test::write_file(at, "old trace\n"); },
       ""},
  };
  int n = 0;
  for (const Row& row : rows) {
    planted();
    const std::string path = dir.file("trace" + std::to_string(n++));
    row.plant(path);
    const int status = rk512::test::run_forked(
        [&] {
          LineTrace trace;
          LineTrace::Options options;
          options.level = LineTrace::kLevelTelegrams;
          std::string error;
          const bool opened = trace.open(path, options, &error);
          EXPECT_EQ(opened, row.refusal.empty()) << row.name << ": " << error;
          if (!opened) {
            EXPECT_NE(error.find("trace file " + path), std::string::npos) << row.name << error;
            EXPECT_NE(error.find(row.refusal), std::string::npos) << row.name << ": " << error;
            EXPECT_FALSE(trace.on()) << row.name;
            return;
          }
          trace.event("opened");
          trace.close();
          const std::string written = rk512::test::read_file(path);
          EXPECT_EQ(written.find("old trace"), std::string::npos) << row.name << ": " << written;
          EXPECT_NE(written.find("** opened"), std::string::npos) << row.name << ": " << written;
        },
        10000);
    EXPECT_EQ(status, 0) << row.name;
    EXPECT_EQ(rk512::test::read_file(target), "keep\n") << row.name;
    EXPECT_FALSE(std::filesystem::exists(dir.file("new"))) << row.name;
  }
}

}  // namespace
