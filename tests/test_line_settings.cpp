// The line settings as the server reads them from the rc-file: defaults,
// good and bad values of every key, carriage returns, line numbers, and the
// tcp: PORT that needs SHMNAME.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "line_settings.h"
#include "server_config.h"
#include "test_support.h"

namespace {

using rk512::line::Flow;
using rk512::line::LineSettings;
using rk512::line::Parity;
using rk512::line::Priority;
using rk512::test::TempDir;
using std::chrono::milliseconds;

// One run of reading and checking. errors gathers the messages of both steps, so a test that
// counts them counts both, and settings is filled by the check even when ok ends up false, which
// lets a test look at what a partly bad file still set.
struct Outcome {
  bool ok = false;
  LineSettings settings;
  std::vector<std::string> errors;
};

// Reads text as an rc-file the way the server does at start.
Outcome read_rc(const TempDir& dir, const std::string& text) {
  // Tests rebuild this same path with dir.file("rk512.rc") to compare it with the start of a
  // message, so the name must change in both places.
  const std::string path = dir.file("rk512.rc");
  rk512::test::write_file(path, text);
  rk512::server::ServerConfig config;
  Outcome outcome;
  // Both results go into variables of their own rather than into one && expression: the check has
  // to run after a failed read too, because it is the call that fills the settings.
  const bool read = rk512::server::read_server_config(path, &config, &outcome.errors);
  const bool checked =
      rk512::server::check_server_config(path, config, &outcome.settings, &outcome.errors);
  outcome.ok = read && checked;
  return outcome;
}

TEST(LineSettings, DefaultsWhenTheFileSetsNone) {
  TempDir dir;
  // CLIENTDEBUG is a key of its own: its 3 must not end up in debug or io_debug, which are
  // expected at 0 and 2 below.
  const Outcome o = read_rc(dir, "SHMNAME /tmp\nPORT /dev/ttyS0\nCLIENTDEBUG 3\n");
  ASSERT_TRUE(o.ok);
  const LineSettings& s = o.settings;
  EXPECT_EQ(s.baud, 9600);
  EXPECT_EQ(s.parity, Parity::kEven);
  EXPECT_EQ(s.flow, Flow::kNone);
  EXPECT_EQ(s.zvz, milliseconds(220));
  EXPECT_EQ(s.qvz, milliseconds(2000));
  EXPECT_EQ(s.bwz, milliseconds(4000));
  EXPECT_EQ(s.priority, Priority::kLow);
  EXPECT_EQ(s.setup_attempts, 6);
  EXPECT_EQ(s.transmit_attempts, 6);
  EXPECT_EQ(s.max_data_bytes, 128);
  EXPECT_EQ(s.debug, 0);
  EXPECT_EQ(s.io_debug, 2);
}

TEST(LineSettings, GoodValuesAreTaken) {
  // lines may hold more than one line of the file, and holds is a predicate because the rows look
  // at fields of different types.
  struct Row {
    const char* lines;
    std::function<bool(const LineSettings&)> holds;
  };
  // Besides plain values the rows cover the edges of the ranges (300 and 115200 baud, 1 and 100
  // attempts, 60000 ms) and the forms of a line. Of BAUD 1200 followed by BAUD 4800 the later one
  // counts. A tab separates as well as a space, and a closing semicolon or a # comment is not part
  // of the value. MAXTRANS 0128 is read in decimal as 128; a reader that took the leading zero for
  // octal would stop at the 8.
  const Row rows[] = {
      {"BAUD 300", [](const LineSettings& s) { return s.baud == 300; }},
      {"BAUD 1800", [](const LineSettings& s) { return s.baud == 1800; }},
      {"BAUD 19200", [](const LineSettings& s) { return s.baud == 19200; }},
      {"BAUD 115200", [](const LineSettings& s) { return s.baud == 115200; }},
      {"BAUD 2400\r", [](const LineSettings& s) { return s.baud == 2400; }},
      {"BAUD 1200\nBAUD 4800", [](const LineSettings& s) { return s.baud == 4800; }},
      {"BAUD\t38400;", [](const LineSettings& s) { return s.baud == 38400; }},
      {"PARITY E", [](const LineSettings& s) { return s.parity == Parity::kEven; }},
      {"PARITY o", [](const LineSettings& s) { return s.parity == Parity::kOdd; }},
      {"PARITY N", [](const LineSettings& s) { return s.parity == Parity::kNone; }},
      {"PARITY Even", [](const LineSettings& s) { return s.parity == Parity::kEven; }},
      {"PARITY ODD", [](const LineSettings& s) { return s.parity == Parity::kOdd; }},
      {"PARITY none\r", [](const LineSettings& s) { return s.parity == Parity::kNone; }},
      {"FLOW none", [](const LineSettings& s) { return s.flow == Flow::kNone; }},
      {"FLOW rtscts", [](const LineSettings& s) { return s.flow == Flow::kRtsCts; }},
      {"FLOW RTSCTS\r", [](const LineSettings& s) { return s.flow == Flow::kRtsCts; }},
      {"ZVZ 1", [](const LineSettings& s) { return s.zvz == milliseconds(1); }},
      {"ZVZ 500", [](const LineSettings& s) { return s.zvz == milliseconds(500); }},
      {"QVZ 550", [](const LineSettings& s) { return s.qvz == milliseconds(550); }},
      {"QVZ 60000\r", [](const LineSettings& s) { return s.qvz == milliseconds(60000); }},
      {"BWZ 10000", [](const LineSettings& s) { return s.bwz == milliseconds(10000); }},
      {"MMODE high", [](const LineSettings& s) { return s.priority == Priority::kHigh; }},
      {"MMODE LOW\r", [](const LineSettings& s) { return s.priority == Priority::kLow; }},
      {"TDS 1", [](const LineSettings& s) { return s.setup_attempts == 1; }},
      {"TDS 100", [](const LineSettings& s) { return s.setup_attempts == 100; }},
      {"TDR 3\r", [](const LineSettings& s) { return s.transmit_attempts == 3; }},
      {"MAXTRANS 2", [](const LineSettings& s) { return s.max_data_bytes == 2; }},
      {"MAXTRANS 64", [](const LineSettings& s) { return s.max_data_bytes == 64; }},
      {"MAXTRANS 0128", [](const LineSettings& s) { return s.max_data_bytes == 128; }},
      {"DEBUG 10", [](const LineSettings& s) { return s.debug == 10; }},
      {"IODEBUG 0\r", [](const LineSettings& s) { return s.io_debug == 0; }},
      {"IODEBUG 1 # telegrams only", [](const LineSettings& s) { return s.io_debug == 1; }},
  };
  for (const Row& row : rows) {
    TempDir dir;
    // The newline added here turns a row that ends in \r into a line ending in \r\n, as in a file
    // written with such line ends.
    const Outcome o = read_rc(dir, std::string("SHMNAME /tmp\n") + row.lines + "\n");
    // The guard matters because the message is built when ok is false, and errors[0] on an empty
    // vector would be undefined.
    EXPECT_TRUE(o.ok) << row.lines << ": " << (o.errors.empty() ? "" : o.errors[0]);
    EXPECT_TRUE(row.holds(o.settings)) << row.lines;
  }
}

// Every bad value is refused with one message that names the file, the
// line, the key and the value as written.
TEST(LineSettings, BadValuesAreRefusedNamingKeyLineAndValue) {
  // named and because are checked separately: named must follow the line number directly, while
  // because may stand anywhere in the message.
  struct Row {
    const char* line;     // written as line 3 of the file
    const char* named;    // the key and value as the message shows them
    const char* because;  // a word of the reason
  };
  // Several rows sit just outside a limit: ZVZ 0 and 60001, TDS 0, TDR 101, DEBUG 11. MAXTRANS 130
  // is even but above 128, and its reason uses the same word as the one for the odd 127. One
  // carriage return at the end belongs to the line and is dropped; of two, the second stays in the
  // value and is shown as \x0D. FLOW xonxoff has a reason of its own, since 0x11 and 0x13 are the
  // XON and XOFF characters.
  const Row rows[] = {
      {"BAUD 9601", "BAUD 9601", "standard rate"},
      {"BAUD 110", "BAUD 110", "standard rate"},
      {"BAUD 230400", "BAUD 230400", "standard rate"},
      {"BAUD 0", "BAUD 0", "standard rate"},
      {"BAUD 96OO", "BAUD 96OO", "standard rate"},
      {"BAUD +9600", "BAUD +9600", "standard rate"},
      {"BAUD 9600baud", "BAUD 9600baud", "standard rate"},
      {"BAUD 9600\r\r", "BAUD 9600\\x0D", "standard rate"},
      {"BAUD", "BAUD has no value", "no value"},
      {"BAUD \r", "BAUD has no value", "no value"},
      {"PARITY even1", "PARITY even1", "E, O, N"},
      {"PARITY space", "PARITY space", "E, O, N"},
      {"FLOW xonxoff", "FLOW xonxoff", "0x11 and 0x13"},
      {"FLOW XONXOFF\r", "FLOW XONXOFF", "0x11 and 0x13"},
      {"FLOW hardware", "FLOW hardware", "none or rtscts"},
      {"ZVZ 0", "ZVZ 0", "milliseconds"},
      {"ZVZ 60001", "ZVZ 60001", "milliseconds"},
      {"QVZ 2s", "QVZ 2s", "milliseconds"},
      {"QVZ -1", "QVZ -1", "milliseconds"},
      {"BWZ 4000.5", "BWZ 4000.5", "milliseconds"},
      {"MMODE 1", "MMODE 1", "low or high"},
      {"MMODE highest", "MMODE highest", "low or high"},
      {"TDS 0", "TDS 0", "attempts"},
      {"TDR 101", "TDR 101", "attempts"},
      {"MAXTRANS 127", "MAXTRANS 127", "even"},
      {"MAXTRANS 130", "MAXTRANS 130", "even"},
      {"MAXTRANS 0", "MAXTRANS 0", "even"},
      {"DEBUG 11", "DEBUG 11", "level"},
      {"IODEBUG x", "IODEBUG x", "level"},
      {"IODEBUG \x01", "IODEBUG \\x01", "level"},
  };
  for (const Row& row : rows) {
    TempDir dir;
    const Outcome o =
        read_rc(dir, std::string("SHMNAME /tmp\n# the line\n") + row.line + "\nPORT /dev/ttyS0\n");
    EXPECT_FALSE(o.ok) << row.line;
    // Exactly one message: a refused value must not cause a second complaint, say from the check
    // that follows the read. ASSERT, because errors[0] is used next.
    ASSERT_EQ(o.errors.size(), 1u) << row.line;
    const std::string& message = o.errors[0];
    EXPECT_EQ(message.rfind(dir.file("rk512.rc") + " line 3: " + row.named, 0), 0u)
        << row.line << ": " << message;
    EXPECT_NE(message.find(row.because), std::string::npos) << row.line << ": " << message;
  }
}

// Each bad line is named, also one that a later good line overrides: a
// mistake in the file shows however it is placed.
TEST(LineSettings, EveryBadLineIsNamedAndGoodLinesStillCount) {
  TempDir dir;
  const Outcome o = read_rc(dir,
                            "SHMNAME /tmp\n"
                            "BAUD 19200\n"
                            "PARITY q\n"
                            "BAUD 12\n"
                            "MMODE high\n"
                            "PARITY odd\n");
  EXPECT_FALSE(o.ok);
  ASSERT_EQ(o.errors.size(), 2u);
  // The messages come in the order of the lines in the file.
  EXPECT_NE(o.errors[0].find("line 3: PARITY q"), std::string::npos) << o.errors[0];
  EXPECT_NE(o.errors[1].find("line 4: BAUD 12"), std::string::npos) << o.errors[1];
  EXPECT_EQ(o.settings.baud, 19200);  // the bad line changed nothing
  EXPECT_EQ(o.settings.priority, Priority::kHigh);
  EXPECT_EQ(o.settings.parity, Parity::kOdd);
}

// PORT and SHMNAME are read as the clients read them (the same key); a PORT
// of the form tcp:HOST:PORT names no file, so SHMNAME is required.
TEST(LineSettings, TcpPortNeedsShmnameAndAWellFormedAddress) {
  // text is the whole file here, with no SHMNAME put in front, because its presence and its place
  // are what the rows vary.
  struct Row {
    const char* text;
    bool ok;
    const char* message;  // expected in the one message when refused
  };
  // SHMNAME may come after PORT, so the need for it can be judged only once the whole file is
  // read. 65536 is one above the largest 16-bit port number. An IPv6 address needs brackets: in
  // ::1:4001 nothing tells where the address ends and the port begins. The last row shows that a
  // device path does without SHMNAME.
  const Row rows[] = {
      {"PORT tcp:plc-gw:4001\n", false, "line 1: PORT tcp:plc-gw:4001 names no file"},
      {"PORT tcp:plc-gw:4001\nSHMNAME /tmp\n", true, ""},
      {"SHMNAME /tmp\nPORT tcp:10.0.0.7:4001\n", true, ""},
      {"SHMNAME /tmp\nPORT tcp:[::1]:4001\n", true, ""},
      {"SHMNAME /tmp\nPORT tcp:plc-gw\n", false, "line 2: PORT tcp:plc-gw is not tcp:HOST:PORT"},
      {"SHMNAME /tmp\nPORT tcp::4001\n", false, "line 2: PORT tcp::4001 names no host"},
      {"SHMNAME /tmp\nPORT tcp:gw:0\n", false, "TCP port number"},
      {"SHMNAME /tmp\nPORT tcp:gw:65536\n", false, "TCP port number"},
      {"SHMNAME /tmp\nPORT tcp:gw:40x1\n", false, "TCP port number"},
      {"SHMNAME /tmp\nPORT tcp:::1:4001\n", false, "brackets"},
      {"SHMNAME /tmp\nPORT tcp:[::1]4001\n", false, "tcp:[ADDRESS]:PORT"},
      {"PORT /dev/ttyS0\n", true, ""},
  };
  for (const Row& row : rows) {
    TempDir dir;
    const Outcome o = read_rc(dir, row.text);
    EXPECT_EQ(o.ok, row.ok) << row.text;
    // An accepted row has no message to compare, and errors[0] would not exist.
    if (row.ok) continue;
    ASSERT_EQ(o.errors.size(), 1u) << row.text;
    EXPECT_NE(o.errors[0].find(row.message), std::string::npos) << row.text << o.errors[0];
  }
}

// Good settings, carriage returns included, let the real server start with
// --simulate (the refusals are rows of the server's command-line table).
TEST(LineSettings, ServerStartsWithEverySettingGiven) {
  rk512::test::ServerProcess::Options options;
  // Each line but the last ends in \r\n, so a carriage return left in a value would turn that line
  // into a bad one and keep the server from getting ready.
  options.rc_extra =
      "BAUD 19200\r\nPARITY odd\r\nFLOW rtscts\r\nZVZ 100\r\nQVZ 550\r\nBWZ 3000\r\n"
      "MMODE high\r\nTDS 3\r\nTDR 4\r\nMAXTRANS 64\r\nDEBUG 1\r\nIODEBUG 2\r\n"
      "PORT tcp:gw:4001\n";
  rk512::test::ServerProcess server(options);
  EXPECT_TRUE(server.ready()) << server.log();
  EXPECT_EQ(server.stop(), 0);
}

}  // namespace
