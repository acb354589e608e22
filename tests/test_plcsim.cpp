// rk512_plcsim on its own pseudo-terminal, driven by a scripted host in the
// test: every byte the host writes is spelled out here, every byte the
// simulator answers is compared, so that the simulator is checked against
// the protocol and not against the line library it is built on.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "plcsim_options.h"
#include "plcsim_process.h"
#include "pty_check.h"
#include "test_support.h"

#ifndef RK512_PLCSIM_PATH
// The fallback has no directory part. execl and execv do not search PATH, and CommandLine changes
// its directory before execv, so an absolute path set by the build is what works in every test.
#define RK512_PLCSIM_PATH "rk512_plcsim"
#endif

namespace rk512::test {
namespace {

using Bytes = Bytes;

// The control characters of the 3964 procedure: STX bids for the line, DLE accepts a bid or a
// block, NAK refuses it. DLE followed by 0x03 ends a block, so a DLE within the data is doubled.
constexpr std::uint8_t STX = 0x02, DLE = 0x10, NAK = 0x15;

// One step of the host's script.
struct Step {
  // kSend writes the bytes to the line; kExpect reads as many bytes as it lists and compares them.
  enum Kind { kSend, kExpect } kind;
  Bytes bytes;
};
using Script = std::vector<Step>;

// Helpers that let a script read as a dialogue. The bytes are taken by value and moved into the
// step.
Step send(Bytes b) {
  return {Step::kSend, std::move(b)};
}
Step expect(Bytes b) {
  return {Step::kExpect, std::move(b)};
}

// Takes the left script by value, appends to that copy and returns it, so that exchanges chain
// with + and leave their operands unchanged.
Script operator+(Script a, const Script& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The host sends a block: STX, the simulator's DLE, the frame, its DLE.
Script host_block(const Bytes& payload) {
  // Written from the host's side: it sends the STX and the frame and expects a DLE after each.
  // After the last DLE the line is free and either side may bid.
  return {send({STX}), expect({DLE}), send(wire_frame(payload)), expect({DLE})};
}
// The simulator sends a block and the host takes it.
Script plc_block(const Bytes& payload) {
  // The mirror image of host_block: here the host supplies both DLEs.
  return {expect({STX}), send({DLE}), expect(wire_frame(payload)), send({DLE})};
}
// A command and the reaction it gets.
Script round_trip(const Bytes& command, const Bytes& reaction) {
  // The reaction is a block of its own, for which the simulator bids once it has acknowledged the
  // command.
  return host_block(command) + plc_block(reaction);
}

// FETCH and SEND headers, byte by byte: 00 00 CMD AREA DBNR DWNR COUNT FLAG FLAG.
Bytes fetch_db(std::uint8_t db, std::uint8_t dw, std::uint8_t count, std::uint8_t kmbyte = 0xFF,
               std::uint8_t cpu_kmbit = 0xFF) {
  // The high byte of the count is fixed at 0, so count goes up to 255 words. 0xFF in both flag
  // bytes names no coordination flag. Otherwise the first is the flag's byte and the low four bits
  // of the second its bit: 10 and 0xF3 name flag 10.3.
  return {0x00, 0x00, 'E', 'D', db, dw, 0x00, count, kmbyte, cpu_kmbit};
}
// count is the number of words of the whole job, and data may hold fewer: the continued SEND
// announces 3 words, brings 2 and sends the third in a continuation telegram.
Bytes send_db(std::uint8_t db, std::uint8_t dw, std::uint8_t count, const Bytes& data) {
  Bytes t = {0x00, 0x00, 'A', 'D', db, dw, 0x00, count, 0xFF, 0xFF};
  t.insert(t.end(), data.begin(), data.end());
  return t;
}
// Four bytes of header: the first is 0xFF in the reaction to a continuation and 0x00 otherwise,
// the fourth is the error number. The words of a FETCH follow directly.
Bytes reaction(std::uint8_t error, const Bytes& data = {}, bool continuation = false) {
  Bytes t = {static_cast<std::uint8_t>(continuation ? 0xFF : 0x00), 0x00, 0x00, error};
  t.insert(t.end(), data.begin(), data.end());
  return t;
}

// Runs the script; the first step that goes wrong ends it with a message.
std::string play(const LineEnd& host, const Script& script) {
  for (std::size_t i = 0; i < script.size(); ++i) {
    const Step& s = script[i];
    if (s.kind == Step::kSend) {
      host.send(s.bytes);
      continue;
    }
    // Reads exactly as many bytes as the step lists. A short or missing answer comes back shorter
    // and fails the comparison, and the message then shows what did arrive.
    const Bytes got = host.receive(s.bytes.size());
    // Ends at the first difference, since the later steps would be out of step with the line and
    // report nothing useful.
    if (got != s.bytes)
      return "step " + std::to_string(i) + ": expected " + hex_bytes(s.bytes) + ", got " +
             hex_bytes(got);
  }
  // The empty text means success, which is why callers compare the result with "".
  return "";
}

// The words DB10 holds in every row: a DLE in each position a word can have it.
const char kPreset[] = "DB10 0 0x1234 0x0010 0x1010 0x0210 5 6\n";
// The six words of kPreset as they go on the wire, high byte first: 0x1234 is 12 34 and 5 is 00
// 05. The two must be changed together.
const Bytes kDb10Words = {0x12, 0x34, 0x00, 0x10, 0x10, 0x10, 0x02, 0x10, 0x00, 0x05, 0x00, 0x06};

// n must not exceed the size of b, as the range is taken without a check. Two bytes make a word: 8
// bytes are four words.
Bytes first_bytes(const Bytes& b, std::size_t n) {
  return Bytes(b.begin(), b.begin() + n);
}

// ---- the exchanges a controller has with its host -------------------------------------

TEST(Plcsim, AnswersTheHostsTelegramsAsAController) {
  RK512_SKIP_WITHOUT_PTYS();
  // Each row is a complete run: the simulator's arguments, the dialogue on the line and a piece of
  // the counts. "HOST_RC" among the arguments stands for a path that is known only once the row's
  // directory exists.
  struct Row {
    const char* name;
    std::vector<std::string> args;
    Script script;
    std::string counts;  // a piece of the counts afterwards
  };
  // The third byte has the value of DLE, so the rows that write and read these words also cover
  // doubling in both directions.
  const Bytes two_words = {0xAB, 0xCD, 0x10, 0x00};
  // The check byte is the XOR of the frame's bytes with DLE and 0x03. For bad-bcc: 12 ^ 34 = 26, ^
  // 10 = 36, ^ 03 = 35, sent inverted. For dle-doubling: 02 ^ 10 ^ 00 ^ 05 ^ 10 ^ 03 = 04, with
  // the data DLE counted once. With --maxtrans 8 the 12 bytes of six words come as 8 and, on
  // request, 4. In nak-block the refused blocks aim at word 0 and the accepted one at word 1, so
  // reading word 0 as 0 shows that nothing refused was stored.
  const Row rows[] = {
      {"FETCH of 4 words, DLE doubled in the data",
       {},
       round_trip(fetch_db(10, 0, 4), reaction(0x00, first_bytes(kDb10Words, 8))),
       "1 FETCH"},
      {"SEND stores the words, a FETCH reads them back",
       {},
       round_trip(send_db(20, 2, 2, two_words), reaction(0x00)) +
           round_trip(fetch_db(20, 1, 3), reaction(0x00, {0x00, 0x00, 0xAB, 0xCD, 0x10, 0x00})),
       "1 FETCH, 1 SEND"},
      {"FETCH continued: --maxtrans sets the reply size",
       {"--maxtrans", "8"},
       round_trip(fetch_db(10, 0, 6), reaction(0x00, first_bytes(kDb10Words, 8))) +
           round_trip({0xFF, 0x00, 'E', 'D'},
                      reaction(0x00, Bytes(kDb10Words.begin() + 8, kDb10Words.end()), true)),
       "1 FETCH, 0 SEND, 1 continuations"},
      {"the host's MAXTRANS from --rc leaves the FETCH replies full",
       {"--rc", "HOST_RC"},
       round_trip(fetch_db(10, 0, 6), reaction(0x00, kDb10Words)),
       "1 FETCH, 0 SEND, 0 continuations"},
      {"SEND continued, then read back",
       {},
       round_trip(send_db(21, 0, 3, two_words), reaction(0x00)) +
           round_trip({0xFF, 0x00, 'A', 'D', 0x77, 0x88}, reaction(0x00, {}, true)) +
           round_trip(fetch_db(21, 0, 3), reaction(0x00, {0xAB, 0xCD, 0x10, 0x00, 0x77, 0x88})),
       "1 continuations"},
      {"a continuation without a first telegram gets 0x36",
       {},
       round_trip({0xFF, 0x00, 'E', 'D'}, reaction(0x36, {}, true)),
       "1 reactions (1 with an error number)"},
      {"error number per data block, 0x14 for one that does not exist",
       {"--blocks", "DB10,DB30", "--error", "DB30=0x0A"},
       round_trip(fetch_db(30, 0, 1), reaction(0x0A)) +
           round_trip(fetch_db(31, 0, 1), reaction(0x14)) +
           round_trip(fetch_db(10, 0, 1), reaction(0x00, {0x12, 0x34})),
       "3 reactions (2 with an error number)"},
      {"a job beyond the end of its block gets 0x0A",
       {"--blocks", "DB10:6"},
       round_trip(fetch_db(10, 4, 3), reaction(0x0A)),
       "1 FETCH"},
      {"CPU in STOP: 0x2A",
       {"--stop"},
       round_trip(fetch_db(10, 0, 1), reaction(0x2A)) +
           round_trip(send_db(10, 0, 1, {0, 1}), reaction(0x2A)),
       "2 reactions (2 with an error number)"},
      {"coordination flag still set: 0x32, another flag is taken and then set",
       {"--flag", "10.3", "--flag-ms", "60000"},
       round_trip(fetch_db(10, 0, 1, 10, 0xF3), reaction(0x32)) +
           round_trip(fetch_db(10, 0, 1, 10, 0xF4), reaction(0x00, {0x12, 0x34})) +
           round_trip(fetch_db(10, 0, 1, 10, 0x04), reaction(0x32)) +
           round_trip(fetch_db(10, 0, 1), reaction(0x00, {0x12, 0x34})),
       "4 reactions (2 with an error number)"},
      {"fault bad-bcc: the host refuses the reaction, the repeat is right",
       {"--fault", "bad-bcc"},
       host_block(fetch_db(10, 0, 1)) +
           Script{expect({STX}), send({DLE}),
                  expect({0x00, 0x00, 0x00, 0x00, 0x12, 0x34, DLE, 0x03,
                          static_cast<std::uint8_t>(0x35 ^ 0xFF)}),
                  send({NAK})} +
           plc_block(reaction(0x00, {0x12, 0x34})),
       "1 repeated, 0 failed"},
      {"fault nak-stx=2: two STX refused, the third answered",
       {"--fault", "nak-stx=2"},
       Script{send({STX}), expect({NAK}), send({STX}), expect({NAK})} +
           round_trip(fetch_db(10, 0, 1), reaction(0x00, {0x12, 0x34})),
       "faults: nak-stx 2"},
      {"fault dle-doubling: a lone DLE, refused, repeated doubled",
       {"--fault", "dle-doubling"},
       host_block(fetch_db(10, 3, 2)) +
           Script{expect({STX}), send({DLE}),
                  // 02 10 [10] 00 05: the data DLE goes out alone, the BCC fits.
                  expect({0x00, 0x00, 0x00, 0x00, 0x02, DLE, 0x00, 0x05, DLE, 0x03, 0x04}),
                  send({NAK})} +
           plc_block(reaction(0x00, {0x02, 0x10, 0x00, 0x05})),
       "faults: dle-doubling 1"},
      {"fault nak-block=2: a right block refused twice and stored only when taken",
       {"--fault", "nak-block=2"},
       Script{send({STX}), expect({DLE}), send(wire_frame(send_db(20, 0, 1, {0xAA, 0x01}))),
              expect({NAK}), send({STX}), expect({DLE}),
              send(wire_frame(send_db(20, 0, 1, {0xAA, 0x02}))), expect({NAK})} +
           round_trip(send_db(20, 1, 1, {0xBB, 0x03}), reaction(0x00)) +
           round_trip(fetch_db(20, 0, 2), reaction(0x00, {0x00, 0x00, 0xBB, 0x03})),
       "nak-block 2"},
      {"fault own-wait: a SEND of ours between the host's command and its reaction",
       {"--fault", "own-wait"},
       host_block(fetch_db(10, 0, 1)) +
           plc_block({0x00, 0x00, 'A', 'D', 1, 0, 0x00, 1, 0xFF, 0xFF, 0x00, 0x00}) +
           plc_block(reaction(0x00, {0x12, 0x34})) + host_block(reaction(0x14)),
       "1 reactions (0 unexpected)"},
  };
  // A new simulator and directory per row, so flags, stored words, pending faults and counts do
  // not carry over.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    write_file(dir.file("preset"), kPreset);
    // A host's rc-file whose MAXTRANS is the host's alone.
    write_file(dir.file("host.rc"), "PORT /dev/null\nMAXTRANS 8\n");
    std::vector<std::string> args = {"--preset", dir.file("preset")};
    // Puts the real path in place of the HOST_RC marker; other arguments pass unchanged.
    for (const std::string& a : row.args) args.push_back(a == "HOST_RC" ? dir.file("host.rc") : a);
    PlcsimProcess plc(args);
    ASSERT_TRUE(plc.ready()) << plc.log();
    // Opened only after ready(), as the link has to exist by then.
    LineEnd host(plc.link());
    ASSERT_TRUE(host.ok());
    EXPECT_EQ(play(host, row.script), "") << row.name;
    // Asks for the counts with the piece they should show. The find below checks again, so that a
    // failure prints the counts that were obtained.
    const std::string counts = plc.counts_showing(row.counts);
    EXPECT_NE(counts.find(row.counts), std::string::npos) << row.name << "\n" << counts;
  }
}

// A block the simulator sends, taken by the host whatever its length: the
// payload with its doubled DLEs collapsed, or empty when the frame was wrong.
Bytes take_block(const LineEnd& host) {
  // Anything but an STX, silence included, gives the empty result, and no DLE is sent for it.
  if (host.receive(1) != Bytes{STX}) return {};
  host.send({DLE});
  Bytes payload;
  // Runs over the bytes as they stand on the line, both halves of a doubled DLE and the closing
  // DLE 0x03 included, but not over the STX. A doubled DLE cancels itself out in the XOR.
  std::uint8_t bcc = 0;
  for (;;) {
    const Bytes b = host.receive(1);
    if (b.empty()) return {};
    bcc ^= b[0];
    if (b[0] != DLE) {
      payload.push_back(b[0]);
      continue;
    }
    // The byte after a DLE decides: a second DLE is one data byte, 0x03 ends the block, and
    // anything else makes the frame wrong.
    const Bytes next = host.receive(1);
    if (next.empty()) return {};
    bcc ^= next[0];
    if (next[0] == DLE) {
      payload.push_back(DLE);
    } else if (next[0] == 0x03) {
      // The check byte follows the 0x03 and is not part of the sum. The closing DLE goes out only
      // when it matches; a wrong block is left unanswered here.
      const Bytes check = host.receive(1);
      if (check != Bytes{bcc}) return {};
      host.send({DLE});
      return payload;
    } else {
      return {};
    }
  }
}

// A flag a job set is cleared by the program after --flag-ms: until then
// every job naming it gets 0x32, afterwards it goes ahead.
TEST(Plcsim, CoordinationFlagClearsAfterItsTime) {
  RK512_SKIP_WITHOUT_PTYS();
  constexpr int kFlagMs = 300;
  PlcsimProcess plc({"--flag-ms", std::to_string(kFlagMs)});
  ASSERT_TRUE(plc.ready()) << plc.log();
  LineEnd host(plc.link());
  // Names flag byte 7 and, in the low four bits of 0xF2, bit 2. The first job with it is carried
  // out and sets the flag; the same job is then repeated until the flag is clear.
  const Bytes with_flag = fetch_db(10, 0, 1, 7, 0xF2);
  ASSERT_EQ(play(host, round_trip(with_flag, reaction(0x00, {0, 0}))), "");
  // Taken after the reaction has arrived, so somewhat later than the flag was set. The 50 ms
  // allowed below make up for that.
  const auto set_at = std::chrono::steady_clock::now();
  // Starts as a refusal so that the loop is entered.
  Bytes answer = reaction(0x32);
  int refused = 0;
  // The 10 seconds bound the loop: if the flag stays set, answer is still the refusal and the last
  // check fails instead of the test hanging.
  while (answer == reaction(0x32) && ms_since(set_at) < 10000) {
    ASSERT_EQ(play(host, host_block(with_flag)), "");
    // take_block and not a script, because the two possible answers differ in length: a refusal
    // has 4 bytes, the carried out FETCH 6.
    answer = take_block(host);
    refused += answer == reaction(0x32);
  }
  // At least one refusal shows that the flag was set at all; without it a simulator that ignores
  // flags would pass.
  EXPECT_GE(refused, 1);
  EXPECT_GE(ms_since(set_at), kFlagMs - 50);
  EXPECT_EQ(answer, reaction(0x00, {0, 0}));
}

// ---- the line's end --------------------------------------------------------------------

TEST(Plcsim, HostMayCloseAndReopenTheLink) {
  RK512_SKIP_WITHOUT_PTYS();
  PlcsimProcess plc({});
  ASSERT_TRUE(plc.ready()) << plc.log();
  // One simulator serves all rounds. The host's end is closed when it leaves scope at the end of a
  // round, and the next round opens the same link again.
  for (int round = 0; round < 3; ++round) {
    LineEnd host(plc.link());
    ASSERT_TRUE(host.ok()) << "round " << round;
    EXPECT_EQ(play(host, round_trip(fetch_db(10, 0, 1), reaction(0x00, {0, 0}))), "")
        << "round " << round;
  }
}

TEST(Plcsim, HangUpDestroysThePairAndLinksAFreshOne) {
  RK512_SKIP_WITHOUT_PTYS();
  // --hangup-ms keeps the link away for 500 ms, long enough for the check below to catch it
  // missing.
  PlcsimProcess plc({"--fault", "hangup", "--hangup-ms", "500"});
  ASSERT_TRUE(plc.ready()) << plc.log();
  LineEnd host(plc.link());
  ASSERT_TRUE(host.ok());
  // A single STX is enough to set off the fault.
  host.send({STX});
  // The master is closed: the host's end of the pair hangs up, and the link
  // is gone until a fresh pair stands behind it.
  EXPECT_TRUE(host.receive(1, 5000).empty());
  // lstat looks at the link itself. It fails only when the link is gone, so a link left pointing
  // to a dead terminal would not pass for a removed one.
  struct stat st {};
  // The wait of 400 ms is shorter than the 500 ms of the hang-up, so the gap is looked for while
  // it lasts. Changing one time means looking at the other.
  EXPECT_TRUE(wait_until([&] { return lstat(plc.link().c_str(), &st) != 0; }, 400));
  ASSERT_TRUE(plc.wait_ready()) << plc.log();
  LineEnd again(plc.link());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(play(again, round_trip(fetch_db(10, 0, 1), reaction(0x00, {0, 0}))), "");
  // stop() ends the simulator and hands back its final counts. Opened 2 times are the first pair
  // and the fresh one.
  const std::string counts = plc.stop();
  EXPECT_NE(counts.find("opened 2 times"), std::string::npos) << counts;
  EXPECT_NE(counts.find("hangup 1"), std::string::npos) << counts;
}

// After the acknowledgement the host waits for its reaction; our end closes
// instead, and comes back as a fresh pair.
TEST(Plcsim, HangUpWhileTheHostWaitsForItsReaction) {
  RK512_SKIP_WITHOUT_PTYS();
  PlcsimProcess plc({"--fault", "hangup-wait", "--hangup-ms", "300"});
  ASSERT_TRUE(plc.ready()) << plc.log();
  LineEnd host(plc.link());
  // host_block ends with the simulator's DLE, so the command has been accepted and just its
  // reaction is outstanding when the line goes away.
  ASSERT_EQ(play(host, host_block(fetch_db(10, 0, 1))), "");
  EXPECT_TRUE(host.receive(1, 5000).empty());
  ASSERT_TRUE(plc.wait_ready()) << plc.log();
  LineEnd again(plc.link());
  EXPECT_EQ(play(again, round_trip(fetch_db(10, 0, 1), reaction(0x00, {0, 0}))), "");
  const std::string counts = plc.stop();
  EXPECT_NE(counts.find("hangup-wait 1"), std::string::npos) << counts;
  // The FETCH accepted before the hang-up is counted along with the one repeated on the fresh
  // pair.
  EXPECT_NE(counts.find("2 FETCH"), std::string::npos) << counts;
}

// A slow DLE, to the host's STX or to its end of block, never comes before
// its time.
TEST(Plcsim, SlowDleComesAfterItsTime) {
  RK512_SKIP_WITHOUT_PTYS();
  constexpr int kSlowMs = 300;
  struct Row {
    const char* fault;
    bool at_end;
  };
  // slow-dle delays the answer to the STX, slow-end-dle the answer to the finished block; at_end
  // tells which of the two DLEs is timed.
  for (const Row& row : {Row{"slow-dle", false}, Row{"slow-end-dle", true}}) {
    SCOPED_TRACE(row.fault);
    PlcsimProcess plc({"--fault", row.fault, "--slow-ms", std::to_string(kSlowMs)});
    ASSERT_TRUE(plc.ready()) << plc.log();
    LineEnd host(plc.link());
    // Taken before the bytes are written, so the measured time cannot come out shorter than the
    // simulator's delay.
    auto sent = std::chrono::steady_clock::now();
    host.send({STX});
    if (row.at_end) {
      ASSERT_EQ(host.receive(1), Bytes{DLE});
      // In the second case the first DLE comes at once, so the clock starts again just before the
      // frame.
      sent = std::chrono::steady_clock::now();
      host.send(wire_frame(fetch_db(10, 0, 1)));
    }
    // For 250 of the 300 ms nothing may arrive. The 50 ms left over keep this wait from reaching
    // into the moment when the DLE is due.
    EXPECT_TRUE(host.receive(1, kSlowMs - 50).empty());
    EXPECT_EQ(host.receive(1, 2000), Bytes{DLE});
    EXPECT_GE(ms_since(sent), kSlowMs);
    // With slow-dle just the bid has been answered so far; the frame still has to go out before a
    // reaction can come.
    if (!row.at_end) {
      host.send(wire_frame(fetch_db(10, 0, 1)));
      ASSERT_EQ(host.receive(1), Bytes{DLE});
    }
    // The delay must not cost the job: the reaction follows as usual in both cases.
    EXPECT_EQ(play(host, plc_block(reaction(0x00, {0, 0}))), "");
    EXPECT_NE(plc.stop().find(std::string(row.fault) + " 1"), std::string::npos);
  }
}

// ---- the controller's jobs on the host's blocks --------------------------------------

// A data set of --host-send as it must go on the wire, built here apart from
// the simulator: the sequence number, words drawn from it, and FNV-1a 32 over
// the words before the last, folded to 16 bits.
Bytes data_set_bytes(std::uint16_t seq, std::size_t n) {
  // n must be at least 1, as the first word is written without a check. With n = 1 the set is the
  // sequence number alone, with n = 2 the number and its check word, and from 3 on there are drawn
  // words in between.
  std::vector<std::uint16_t> w(n);
  w[0] = seq;
  // Stops before the last word, which is reserved for the check. For sequence 1 the word at index
  // 1 is 0x9E37 + 0x0101 = 0x9F38; the cast keeps the low 16 bits.
  for (std::size_t i = 1; i + 1 < n; ++i)
    w[i] = static_cast<std::uint16_t>(seq * 0x9E37u + i * 0x0101u);
  if (n >= 2) {
    // The start value and the factor are those of FNV-1a with 32 bits. The multiplication relies
    // on unsigned arithmetic wrapping, and each word goes in high byte first, in the order it has
    // on the wire.
    std::uint32_t h = 0x811C9DC5u;
    for (std::size_t i = 0; i + 1 < n; ++i)
      for (const unsigned b : {unsigned(w[i] >> 8), unsigned(w[i] & 0xFF)})
        h = (h ^ b) * 0x01000193u;
    // Folds the hash by XORing its upper half into the lower one; the cast then drops the upper
    // half.
    w[n - 1] = static_cast<std::uint16_t>(h ^ (h >> 16));
  }
  Bytes bytes;
  for (const std::uint16_t x : w) {
    bytes.push_back(static_cast<std::uint8_t>(x >> 8));
    bytes.push_back(static_cast<std::uint8_t>(x));
  }
  return bytes;
}

// from + n must not pass the end of b. For 65 words, 130 bytes, slice(set65, 128, 2) is the last
// word, which no longer fits the first telegram.
Bytes slice(const Bytes& b, std::size_t from, std::size_t n) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
               b.begin() + static_cast<std::ptrdiff_t>(from + n));
}

// The controller's SEND to DB200 DW0 of count words: the header, its first words.
Bytes plc_send(std::uint16_t count, const Bytes& data, std::uint8_t kmbyte = 0xFF,
               std::uint8_t kmbit = 0xFF) {
  // count is the size of the whole job and may be more than data holds: 65 words are announced as
  // 00 41 while the first telegram carries 128 bytes, that is 64 words.
  Bytes t = {0x00,
             0x00,
             'A',
             'D',
             200,
             0,
             static_cast<std::uint8_t>(count >> 8),
             static_cast<std::uint8_t>(count),
             kmbyte,
             kmbit};
  t.insert(t.end(), data.begin(), data.end());
  return t;
}

// The simulator starts the telegrams; the script plays the host's blocks.
TEST(PlcsimHostJobs, SendsAndFetchesTheHostsBlocks) {
  RK512_SKIP_WITHOUT_PTYS();
  struct Row {
    const char* name;
    std::vector<std::string> args;
    int wait_ms;  // before the script starts
    Script script;
    std::string counts;
    std::string log;  // the --host-log afterwards
  };
  // 65 words are 130 bytes, one word more than a telegram of 128 bytes takes, which forces the
  // shortest possible continuation.
  const Bytes set65 = data_set_bytes(1, 65);
  // 66 words are 132 bytes and arrive as 128 and 4. Here the test is the source of the data, so
  // the sequence number 7 is a free choice.
  const Bytes fetched = data_set_bytes(7, 66);
  const Bytes cont = {0xFF, 0x00, 'A', 'D'};
  // Takes the first part by value, so cont stays a bare header that several rows can extend.
  const auto cat = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The job text gives block, first word, number of words, period in ms and, if wanted, a flag. A
  // refused set goes out again with its old sequence number, and the number moves on after success
  // only: the second row sends 1, 1, 2 and logs 1 and 2. In the FETCH row the closing read of
  // words 64 and 65 shows that the fetched words reached the simulator's own DB200. In the last
  // row a job due after 1000 ms has waited by 1200 ms for the host's command.
  const Row rows[] = {
      {"a SEND of 65 words in two telegrams",
       {"--host-send", "DB200:DW0:65:300"},
       0,
       plc_block(plc_send(65, slice(set65, 0, 128))) + host_block(reaction(0x00)) +
           plc_block(cat(cont, slice(set65, 128, 2))) + host_block(reaction(0x00, {}, true)),
       "1 done, 0 refused, 0 unanswered, 0 failed, 0 repeated, 2 telegrams, next sequence 2",
       "D 200 0 65 1\n"},
      {"refused with 0x32, the same data set goes again, then the next one",
       {"--host-send", "DB200:DW0:2:100:10.3"},
       0,
       plc_block(plc_send(2, data_set_bytes(1, 2), 10, 0x03)) + host_block(reaction(0x32)) +
           plc_block(plc_send(2, data_set_bytes(1, 2), 10, 0x03)) + host_block(reaction(0x00)) +
           plc_block(plc_send(2, data_set_bytes(2, 2), 10, 0x03)) + host_block(reaction(0x00)),
       "2 done, 1 refused (0x32 1), 0 unanswered, 0 failed, 1 repeated",
       "D 200 0 2 1\nD 200 0 2 2\n"},
      {"refused in its continuation: nothing moved, the same data set again",
       {"--host-send", "DB200:DW0:65:100"},
       0,
       plc_block(plc_send(65, slice(set65, 0, 128))) + host_block(reaction(0x00)) +
           plc_block(cat(cont, slice(set65, 128, 2))) + host_block(reaction(0x36, {}, true)) +
           plc_block(plc_send(65, slice(set65, 0, 128))),
       "0 done, 1 refused (0x36 1)",
       ""},
      {"a FETCH continued; its words go into the simulator's block",
       {"--host-fetch", "DB200:DW0:66:100"},
       0,
       plc_block({0x00, 0x00, 'E', 'D', 200, 0, 0x00, 66, 0xFF, 0xFF}) +
           host_block(reaction(0x00, slice(fetched, 0, 128))) + plc_block({0xFF, 0x00, 'E', 'D'}) +
           host_block(reaction(0x00, slice(fetched, 128, 4), true)) +
           round_trip(fetch_db(200, 64, 2), reaction(0x00, slice(fetched, 128, 4))),
       "host FETCH DB200 DW0 66 words every 100 ms: 1 done, 0 refused",
       ""},
      {"held for the moment the host waits for its reaction",
       {"--host-send", "DX9:DW3:1:1000", "--host-moment", "wait"},
       1200,
       host_block(fetch_db(10, 0, 1)) +
           plc_block({0x00, 0x00, 'A', 'X', 9, 3, 0x00, 1, 0xFF, 0xFF, 0x00, 0x01}) +
           plc_block(reaction(0x00, {0x12, 0x34})) + host_block(reaction(0x00)),
       "host SEND DX9 DW3 1 word every 1000 ms: 1 done",
       "X 9 3 1 1\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    write_file(dir.file("preset"), kPreset);
    std::vector<std::string> args = {"--preset", dir.file("preset"), "--host-log",
                                     dir.file("host-log")};
    args.insert(args.end(), row.args.begin(), row.args.end());
    PlcsimProcess plc(args);
    ASSERT_TRUE(plc.ready()) << plc.log();
    LineEnd host(plc.link());
    ASSERT_TRUE(host.ok());
    // The script must not start before the job is due. usleep counts in microseconds, hence the
    // factor 1000.
    if (row.wait_ms > 0) usleep(static_cast<useconds_t>(row.wait_ms) * 1000);
    EXPECT_EQ(play(host, row.script), "") << plc.log();
    // Stopped before the log is read, so that nothing is being added to it any more.
    const std::string counts = plc.stop();
    EXPECT_NE(counts.find(row.counts), std::string::npos) << counts;
    // Compared as a whole, so an extra line fails as well. A refused data set leaves none, and the
    // third row expects an empty log.
    EXPECT_EQ(read_file(dir.file("host-log")), row.log);
  }
}

// FNV-1a 64 over the words high byte first: the record's hash, written here
// apart from the simulator's.
std::string record_hash(const std::vector<std::uint16_t>& words) {
  // Start value and factor of FNV-1a with 64 bits; the multiplication wraps by the rules of
  // unsigned arithmetic.
  std::uint64_t h = 0xCBF29CE484222325ull;
  for (const std::uint16_t w : words) {
    for (const std::uint8_t b : {static_cast<std::uint8_t>(w >> 8), static_cast<std::uint8_t>(w)})
      h = (h ^ b) * 0x100000001B3ull;
  }
  char text[20];
  // Padded with zeros to 16 digits, so that a small hash keeps its width. With the terminator that
  // takes 17 of the 20 characters.
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
  return text;
}

// The record has every SEND job answered with 0x00, once and whole, and
// nothing else: not a FETCH, not a SEND refused, not one it never answered.
TEST(Plcsim, AckLogRecordsTheWritesAnsweredWithoutError) {
  RK512_SKIP_WITHOUT_PTYS();
  TempDir dir;
  {
    // Only DB20 and DX7 exist, so the SEND to DB21 gets 0x14. The mute fault uses itself up on the
    // first job, which is acknowledged but gets no reaction.
    PlcsimProcess plc({"--blocks", "DB20,DX7", "--ack-log", dir.file("acks"), "--fault", "mute"});
    ASSERT_TRUE(plc.ready()) << plc.log();
    LineEnd host(plc.link());
    const Bytes send_dx = {0x00, 0x00, 'A', 'X', 7, 3, 0x00, 1, 0xFF, 0xFF, 0x10, 0x10};
    // Covers each way a job can stay out of the record: unanswered, refused, or a FETCH. The
    // closing FETCH reads word 0 of DB20 as 0, so the unanswered SEND was not stored either.
    EXPECT_EQ(
        play(host, host_block(send_db(20, 0, 1, {0x00, 0x09})) +  // mute: no reaction
                       round_trip(send_db(20, 2, 3, {0x12, 0x34, 0x00, 0x10}), reaction(0x00)) +
                       round_trip({0xFF, 0x00, 'A', 'D', 0xAB, 0xCD}, reaction(0x00, {}, true)) +
                       round_trip(send_dx, reaction(0x00)) +
                       round_trip(send_db(21, 0, 1, {0, 1}), reaction(0x14)) +
                       round_trip(fetch_db(20, 0, 1), reaction(0x00, {0x00, 0x00}))),
        "");
    plc.stop();
  }
  // A line holds block kind, block number, first word, number of words and hash. The SEND
  // continued over two telegrams makes one line, with the hash over its three words together.
  EXPECT_EQ(read_file(dir.file("acks")), "D 20 2 3 " + record_hash({0x1234, 0x0010, 0xABCD}) +
                                             "\nX 7 3 1 " + record_hash({0x1010}) + "\n");
}

TEST(Plcsim, PresetAndDumpShareTheirForm) {
  RK512_SKIP_WITHOUT_PTYS();
  TempDir dir;
  // Covers a comment line, hexadecimal and decimal words, and a start other than word 0: DX5 gets
  // 0x00FF in word 3 and 2 in word 4.
  write_file(dir.file("preset"), "# words to start with\nDX5 3 0x00ff 2\nDB9 0 7\n");
  {
    // The lengths matter for the dump, which writes whole blocks: four words for DB9 and eight for
    // DX5, untouched ones as 0x0000.
    PlcsimProcess plc(
        {"--blocks", "DB9:4,DX5:8", "--preset", dir.file("preset"), "--dump", dir.file("dump")});
    ASSERT_TRUE(plc.ready()) << plc.log();
    LineEnd host(plc.link());
    // SEND to DX as 'A' 'X', then read the whole block back.
    const Bytes send_dx = {0x00, 0x00, 'A', 'X', 5, 0, 0x00, 1, 0xFF, 0xFF, 0xBE, 0xEF};
    // Five words from word 0: the word just sent, two that were not set, then the two from the
    // preset.
    const Bytes fetch_dx = {0x00, 0x00, 'E', 'X', 5, 0, 0x00, 5, 0xFF, 0xFF};
    EXPECT_EQ(play(host, round_trip(send_dx, reaction(0x00)) +
                             round_trip(fetch_dx, reaction(0x00, {0xBE, 0xEF, 0, 0, 0, 0, 0x00,
                                                                  0xFF, 0x00, 0x02}))),
              "");
    plc.stop();
  }
  EXPECT_EQ(read_file(dir.file("dump")),
            "# rk512_plcsim data blocks: block, first data word, words\n"
            "DB9 0 0x0007 0x0000 0x0000 0x0000\n"
            "DX5 0 0xBEEF 0x0000 0x0000 0x00FF 0x0002 0x0000 0x0000 0x0000\n");
}

// --listen: a device server's side, one host at a time.
TEST(Plcsim, ListensOnTcp) {
  TempDir dir;
  // The child's standard output comes back through this pipe, since its port is learnt from the
  // ready line.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    // Port 0 lets the system choose a free port, so parallel runs do not collide.
    execl(RK512_PLCSIM_PATH, RK512_PLCSIM_PATH, "--listen", "127.0.0.1:0",
          static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit ends the child without running the exit handlers it
    // inherited from the test program.
    _exit(127);
  }
  // The parent must give up its writing end; otherwise read would not report the end of the pipe
  // if the child died, and the loop below would hang.
  close(fds[1]);
  // Filled with zeros and read into with one byte held back, so the text is terminated after each
  // read.
  char text[256] = {};
  std::size_t have = 0;
  // A pipe may deliver the line in pieces, so reading goes on until a line end, the end of the
  // pipe or a full buffer.
  while (have < sizeof text - 1 && std::string(text).find('\n') == std::string::npos) {
    const ssize_t n = read(fds[0], text + have, sizeof text - 1 - have);
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  const std::string line(text);
  const std::string head = "ready tcp 127.0.0.1:";
  ASSERT_EQ(line.rfind(head, 0), 0u) << line;
  // stoi stops at the first character that is no digit, here the line end.
  const int port = std::stoi(line.substr(head.size()));
  const int sock = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(sock, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  {
    // The host goes out of scope, and the connection with it, before the simulator is told to
    // stop.
    LineEnd host(sock);  // takes the socket over
    EXPECT_EQ(play(host, round_trip(fetch_db(10, 0, 1), reaction(0x00, {0, 0}))), "");
  }
  kill(pid, SIGTERM);
  // SIGTERM has to lead to an orderly exit: status 0 within 5 seconds.
  EXPECT_EQ(wait_child(pid, 5000), 0);
  close(fds[0]);
}

TEST(Plcsim, CommandLine) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;  // a piece of standard output and error
  };
  // Refused arguments end with status 2 and a message; --version and --help end with 0. The row
  // for --own asks for 65 words, one more than the 64 allowed.
  const Row rows[] = {
      {"version", {"--version"}, 0, "rk512_plcsim " RK512_VERSION "\n"},
      {"help", {"--help"}, 0, "--fault NAME[=N]"},
      {"-h is --help", {"-h"}, 0, "--fault NAME[=N]"},
      {"a usage error in the shared layout",
       {"--pty", "a", "--baud", "1000"},
       2,
       "\nTry 'rk512_plcsim --help'.\n"},
      {"no line", {"--baud", "9600"}, 2, "name the line"},
      {"two lines", {"--pty", "a", "--device", "b"}, 2, "once"},
      {"bad fault", {"--pty", "a", "--fault", "nak"}, 2, "unknown fault \"nak\""},
      {"bad baud", {"--pty", "a", "--baud", "1000"}, 2, "BAUD 1000 is not a standard rate"},
      {"bad priority", {"--pty", "a", "--priority", "medium"}, 2, "low or high"},
      {"bad block", {"--pty", "a", "--blocks", "DB300"}, 2, "no number from 0 to 255"},
      {"bad own",
       {"--pty", "a", "--own", "send:DB1:0:65:10"},
       2,
       "COUNT takes a number from 1 to 64"},
      {"missing scenario", {"--pty", "a", "--scenario", "/nonexistent"}, 2, "cannot read scenario"},
      {"rc-file that never ends",
       {"--pty", "a", "--rc", "/dev/zero"},
       2,
       "rc-file /dev/zero is not a regular file"},
      {"chaos without seed", {"--pty", "a", "--chaos", ":2"}, 2, "takes SEED[:RATE]"},
      {"chaos rate 0", {"--pty", "a", "--chaos", "1:0"}, 2, "RATE is a percentage"},
      {"chaos rate above 100", {"--pty", "a", "--chaos", "1:101"}, 2, "RATE is a percentage"},
      {"chaos faults without chaos", {"--pty", "a", "--chaos-faults", "late"}, 2, "needs --chaos"},
      {"chaos faults unknown",
       {"--pty", "a", "--chaos", "1", "--chaos-faults", "late,slow"},
       2,
       "unknown fault \"slow\""},
      {"chaos fault percent",
       {"--pty", "a", "--chaos", "1", "--chaos-faults", "late=x"},
       2,
       "late="},
  };
  for (const Row& row : rows) {
    TempDir dir;
    std::vector<std::string> argv_text = {RK512_PLCSIM_PATH};
    argv_text.insert(argv_text.end(), row.args.begin(), row.args.end());
    std::vector<char*> argv;
    // These pointers reach into the strings of argv_text, which must not be changed or resized
    // from here on.
    for (auto& a : argv_text) argv.push_back(a.data());
    // execv finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    const std::string out = dir.file("out");
    const pid_t pid = fork();
    if (pid == 0) {
      // Both output streams go into one file, so a row need not say on which of them its text
      // appears.
      const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      // Names such as "a" in the rows are relative, so whatever the program creates under them
      // lands in the temporary directory. 126 and 127 differ from the statuses the rows expect, so
      // a failed start cannot pass as a result.
      if (chdir(dir.path().c_str()) != 0) _exit(126);
      execv(argv[0], argv.data());
      _exit(127);
    }
    EXPECT_EQ(wait_child(pid, 5000), row.status) << row.name;
    EXPECT_NE(read_file(out).find(row.out), std::string::npos)
        << row.name << ": " << read_file(out);
  }
}

// The simulator's QVZ: --qvz, else the rc-file's, else that of its procedure.
TEST(Plcsim, QvzFollowsTheProcedureUnlessGiven) {
  struct Row {
    std::vector<std::string> args;
    const char* rc;  // the rc-file's text for --rc RC
    long qvz_ms;
  };
  // The preset is 2000 ms, or 550 with --3964. An rc-file that sets ZVZ alone leaves the 550 in
  // place, and a value given by --qvz or by QVZ in the rc-file replaces it.
  const Row rows[] = {
      {{}, "", 2000},
      {{"--3964"}, "", 550},
      {{"--3964", "--qvz", "300"}, "", 300},
      {{"--3964", "--rc", "RC"}, "QVZ 700\n", 700},
      {{"--3964", "--rc", "RC"}, "ZVZ 100\n", 550},
      {{"--qvz", "300"}, "", 300},
  };
  for (const Row& row : rows) {
    TempDir dir;
    write_file(dir.file("rc"), row.rc);
    // parse_options is called within the test and no simulator is started. --pty is there because
    // a command line must name its line.
    std::vector<std::string> args = {"rk512_plcsim", "--pty", dir.file("link")};
    for (const std::string& a : row.args) args.push_back(a == "RC" ? dir.file("rc") : a);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    plcsim::PlcsimOptions options;
    std::string error;
    ASSERT_EQ(plcsim::parse_options(static_cast<int>(argv.size()), argv.data(), &options, &error),
              plcsim::ParseResult::kRun)
        << error;
    EXPECT_EQ(options.line.qvz.count(), row.qvz_ms) << args.back() << " " << row.rc;
  }
}

// A scenario file says what the command line says, a setting a line.
TEST(Plcsim, ScenarioFile) {
  RK512_SKIP_WITHOUT_PTYS();
  TempDir dir;
  // Settings stand without their leading dashes. Blank lines and comments, on a line of their own
  // or after a setting, are passed over.
  write_file(dir.file("scenario"),
             "# a controller that is picky about DB30\n"
             "error DB30=0x0C\n"
             "\n"
             "fault nak-stx=1   # the first STX is refused\n");
  PlcsimProcess plc({"--scenario", dir.file("scenario")});
  ASSERT_TRUE(plc.ready()) << plc.log();
  LineEnd host(plc.link());
  // Both settings have to show: the first STX is refused by the fault, and DB30 then answers with
  // its error number 0x0C.
  EXPECT_EQ(play(host, Script{send({STX}), expect({NAK})} +
                           round_trip(fetch_db(30, 0, 1), reaction(0x0C))),
            "");
}

// ---- faults at random -----------------------------------------------------------------

// A host that bids for the line again and again: N for each STX refused, D
// for each one answered (and its FETCH carried out).
std::string bid_pattern(const std::vector<std::string>& args, int bids) {
  PlcsimProcess plc(args);
  // Trouble is reported in the returned text, as a helper with a result cannot use ASSERT; the
  // caller notices it by the length.
  if (!plc.ready()) return "not ready: " + plc.log();
  LineEnd host(plc.link());
  std::string pattern;
  for (int i = 0; i < bids; ++i) {
    host.send({STX});
    const Bytes answer = host.receive(1);
    if (answer == Bytes{NAK}) {
      pattern += 'N';
    } else if (answer == Bytes{DLE}) {
      host.send(wire_frame(fetch_db(10, 0, 1)));
      // The accepted bid is followed through to the end of the FETCH, so that the line is idle
      // before the next STX and the bids stay comparable.
      if (host.receive(1) != Bytes{DLE} || take_block(host).empty()) return pattern + " broken";
      pattern += 'D';
    } else {
      return pattern + " got " + hex_bytes(answer);
    }
  }
  return pattern;
}

// The seed decides the draws: the same seed refuses the same STX, another
// seed others; faults --chaos-faults leaves out never strike.
TEST(PlcsimChaos, TheSeedRepeatsTheDraws) {
  // The text before the colon is the seed, the one after it the rate in percent. nak-stx=30 names
  // the one fault allowed to strike and its own percentage.
  const auto args = [](const char* seed) {
    return std::vector<std::string>{"--chaos", seed, "--chaos-faults", "nak-stx=30"};
  };
  const std::string first = bid_pattern(args("42:1"), 24);
  // 24 bids must give 24 letters; an error text has another length and ends the test here, before
  // patterns are compared.
  ASSERT_EQ(first.size(), 24u) << first;
  // Both letters must occur, or equal patterns would prove nothing about the draws.
  EXPECT_NE(first.find('N'), std::string::npos) << first;
  EXPECT_NE(first.find('D'), std::string::npos) << first;
  EXPECT_EQ(bid_pattern(args("42:1"), 24), first);
  EXPECT_NE(bid_pattern(args("43:1"), 24), first);
}

// Late reactions of --chaos fall around the host's reaction time, some
// before it and some after, and the counts say which.
TEST(PlcsimChaos, LateReactionsFallAroundTheHostsReactionTime) {
  RK512_SKIP_WITHOUT_PTYS();
  // With 250 ms a late reaction is expected between 4/5 and 6/5 of that time, from 200 to 300 ms.
  constexpr int kReactionMs = 250, kRounds = 8;
  // late=100 makes the fault strike in every round, so the counts below can be compared with
  // kRounds.
  PlcsimProcess plc({"--chaos", "7:1", "--chaos-faults", "late=100", "--host-reaction-ms",
                     std::to_string(kReactionMs)});
  ASSERT_TRUE(plc.ready()) << plc.log();
  LineEnd host(plc.link());
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_EQ(play(host, host_block(fetch_db(10, 0, 1))), "") << "round " << i;
    // Starts when the host has received the DLE for its block, the moment from which it waits for
    // the reaction.
    const auto acknowledged = std::chrono::steady_clock::now();
    ASSERT_EQ(host.receive(1, 2000), Bytes{STX}) << "round " << i;
    const long took = ms_since(acknowledged);
    // The limits come to 195 and 400 ms: 5 ms below for the clock starting slightly late, 100 ms
    // above for a busy machine.
    EXPECT_GE(took, kReactionMs * 4 / 5 - 5) << "round " << i;
    EXPECT_LE(took, kReactionMs * 6 / 5 + 100) << "round " << i;
    // The host accepts the late reaction even when its time has passed, so that the line is free
    // for the next round.
    host.send({DLE});
    ASSERT_EQ(host.receive(wire_frame(reaction(0x00, {0, 0})).size()),
              wire_frame(reaction(0x00, {0, 0})));
    host.send({DLE});
  }
  const std::string counts = plc.stop();
  unsigned long before = 0, after = 0;
  const std::size_t at = counts.find("late reactions ");
  ASSERT_NE(at, std::string::npos) << counts;
  // sscanf gives back the number of values it read; anything but 2 means the wording of the counts
  // has changed.
  ASSERT_EQ(
      std::sscanf(counts.c_str() + at, "late reactions %lu before and %lu after", &before, &after),
      2)
      << counts;
  // Each round counts once, on one side or the other. That both sides occur within eight rounds
  // depends on the draws of seed 7, so another seed or number of rounds may need checking.
  EXPECT_EQ(before + after, static_cast<unsigned long>(kRounds)) << counts;
  EXPECT_GT(before, 0u) << counts;
  EXPECT_GT(after, 0u) << counts;
}

}  // namespace
}  // namespace rk512::test
