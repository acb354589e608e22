// The server on its line, end to end: the real rk512_server on a fresh
// pseudo-terminal pair per test, the real client library, and on the other
// end either a scripted partner that checks the exact bytes it receives and
// replies exact bytes (written out here, independent of the server's line
// code), or a passive controller with a memory image for the longer paths.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "line_partner.h"
#include "pty_check.h"
#include "rk512_client.h"
#include "rk512_shm_layout.h"
#include "test_support.h"

namespace rk512::test {
namespace {

constexpr std::uint8_t STX = 0x02, DLE = 0x10, NAK = 0x15;
constexpr int kTimeoutS = 10;

using Words = std::vector<std::uint16_t>;

std::string words_text(const Words& words) {
  std::string text;
  char item[8];
  for (const std::uint16_t w : words) {
    std::snprintf(item, sizeof item, "%s%04X", text.empty() ? "" : " ", w);
    text += item;
  }
  return text;
}

// What a client call gave: its result, the status bytes and, for a fetch
// that succeeded, the words.
std::string outcome(int rc, unsigned s3964, unsigned s512, const Words& words = {}) {
  char head[64];
  std::snprintf(head, sizeof head, "rc=%d 3964=%u 512=0x%02X", rc, s3964, s512);
  return words.empty() ? head : std::string(head) + " words=" + words_text(words);
}

// One client call as a row names it.
struct Job {
  char op = 'F';  // 'F' fetch, 'W' write
  char dwtyp = 'D';
  unsigned short dbnr = 10;
  int dwnr = 0;
  int dwanz = 1;
  unsigned char kmbyte = 255, kmbit = 15, cpu_nr = 15;
  Words words;  // write: the words
};

// Runs job through the client library in this process (attached already).
std::string run_job(int job_nr, const Job& job) {
  unsigned char s3964 = 0, s512 = 0;
  const auto nr = static_cast<unsigned char>(job_nr);
  if (job.op == 'W') {
    const int rc = rkm_write(0, nr, job.words.data(), job.dwtyp, job.dbnr, job.dwnr, job.dwanz,
                             job.kmbyte, job.kmbit, job.cpu_nr, kTimeoutS, &s3964, &s512);
    return outcome(rc, s3964, s512);
  }
  Words got(static_cast<std::size_t>(job.dwanz));
  const int rc = rkm_fetch(0, nr, got.data(), job.dwtyp, job.dbnr, job.dwnr, job.dwanz, job.kmbyte,
                           job.kmbit, job.cpu_nr, kTimeoutS, &s3964, &s512);
  return outcome(rc, s3964, s512, rc == 0 ? got : Words{});
}

Job fetch(unsigned short dbnr, int dwanz = 1) {
  Job j;
  j.dbnr = dbnr;
  j.dwanz = dwanz;
  return j;
}

// A client child that attaches, opens one job and runs the jobs in order,
// saying each outcome; between jobs it waits for the test's word when the
// job's dwtyp is '-' (a pause, not a job).
std::unique_ptr<ClientChild> client(const std::string& rc_file, const std::vector<Job>& jobs) {
  return std::make_unique<ClientChild>(
      [rc_file, jobs](const ClientChild::Say& say, const ClientChild::Hear& hear) {
        if (rk512m_open_shm(0, rc_file.c_str(), 60) != 0) {
          say("attach failed");
          return;
        }
        const int nr = rk512m_open_auftr(0, 4096, kTimeoutS);
        if (nr < 0) {
          say("open_auftr failed");
          return;
        }
        for (const Job& job : jobs) {
          if (job.dwtyp == '-') {
            hear();
            continue;
          }
          say(run_job(nr, job));
        }
        rk512m_close_shm(0, 5);
      });
}

Job pause() {
  Job j;
  j.dwtyp = '-';
  return j;
}

Bytes repeat(std::size_t count, std::uint8_t byte) {
  return Bytes(count, byte);
}

// One step of a scripted exchange: bytes the server must send, bytes the
// partner sends, or a stretch in which the server must send nothing.
struct Step {
  enum Kind { kServer, kPartner, kQuiet } kind;
  Bytes bytes;
  int ms = 0;
};
Step S(const Bytes& b) {
  return {Step::kServer, b};
}
Step P(const Bytes& b) {
  return {Step::kPartner, b};
}
Step quiet(int ms) {
  return {Step::kQuiet, {}, ms};
}

::testing::AssertionResult play(ScriptedPartner& partner, const std::vector<Step>& steps) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    ::testing::AssertionResult r = ::testing::AssertionSuccess();
    if (step.kind == Step::kServer) r = partner.expect(step.bytes);
    if (step.kind == Step::kQuiet) r = partner.expect_quiet(step.ms);
    if (step.kind == Step::kPartner) partner.send(step.bytes);
    if (!r) return r << "\n  at step " << i;
  }
  return ::testing::AssertionSuccess();
}

// The handshakes around a block: the server's block (after our DLE to its
// STX) and the partner's block (after the server's DLE), each acknowledged.
std::vector<Step> server_block(const Bytes& wire) {
  return {S({STX}), P({DLE}), S(wire), P({DLE})};
}
std::vector<Step> partner_block(const Bytes& wire) {
  return {P({STX}), S({DLE}), P(wire), S({DLE})};
}
using rk512::test::operator+;  // for Bytes, beside the one for steps
std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One field of the server's published status, once it reads want (the line
// reports from its own thread, a little after the event).
bool status_reads(const ServerProcess& server, std::size_t offset, std::uint32_t want) {
  unsigned char* base = server.attach();
  if (base == nullptr) return false;
  const shm::SegmentView segment(base);
  std::uint32_t last = 0;
  const bool seen = wait_until(
      [&] {
        shm::StatusWords words{};
        if (!shm::try_read_status(segment, &words)) return false;
        last = words[shm::status::slot(offset)];
        return last == want;
      },
      2000);
  shmdt(base);
  if (!seen) ADD_FAILURE() << "status field at " << offset << " reads " << last << ", not " << want;
  return seen;
}

// ---- the server on a pair --------------------------------------------------------------

class LineServer : public ::testing::Test {
 protected:
  void SetUp() override { RK512_SKIP_WITHOUT_PTYS(); }

  // The server on port (the pair's slave unless given), with args before
  // the rc-file and rc lines after PORT.
  void start(const std::vector<std::string>& args = {}, const std::string& rc = "",
             const std::string& port = "") {
    ServerProcess::Options options;
    options.args = args;
    options.args.push_back("--verbose");
    options.rc_extra =
        "PORT " + (port.empty() ? pty_.slave_name() : port) + "\n" + "CLIENTDEBUG 0\n" + rc;
    server_ = std::make_unique<ServerProcess>(options);
    ASSERT_TRUE(server_->ready()) << server_->log();
  }
  const std::string& rc_file() const { return server_->rc_file(); }

  PtyPair pty_;
  ScriptedPartner partner_{pty_.master()};
  std::unique_ptr<ServerProcess> server_;
};

// Literal telegrams used by several tests (DB12/DB13/DB14, 1 word each).
const Bytes kFetchDb12 = {0x00, 0x00, 0x45, 0x44, 0x0C, 0x00, 0x00,
                          0x01, 0xFF, 0xFF, 0x10, 0x03, 0x1F};
const Bytes kFetchDb13 = {0x00, 0x00, 0x45, 0x44, 0x0D, 0x00, 0x00,
                          0x01, 0xFF, 0xFF, 0x10, 0x03, 0x1E};
const Bytes kFetchDb14 = {0x00, 0x00, 0x45, 0x44, 0x0E, 0x00, 0x00,
                          0x01, 0xFF, 0xFF, 0x10, 0x03, 0x1D};
const Bytes kReaction1111 = {0x00, 0x00, 0x00, 0x00, 0x11, 0x11, 0x10, 0x03, 0x13};
const Bytes kReaction2222 = {0x00, 0x00, 0x00, 0x00, 0x22, 0x22, 0x10, 0x03, 0x13};
const Bytes kReactionOk = {0x00, 0x00, 0x00, 0x00, 0x10, 0x03, 0x13};

TEST_F(LineServer, JobsGoOverTheLineByteForByte) {
  const Bytes fetch_db10_4 = {0x00, 0x00, 0x45, 0x44, 0x0A, 0x00, 0x00,
                              0x04, 0xFF, 0xFF, 0x10, 0x03, 0x1C};
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string rc;
    Job job;
    std::vector<Step> steps;
    std::string result;
  };
  Job fetch4 = fetch(10, 4);
  Job write2;
  write2.op = 'W';
  write2.dwnr = 64;
  write2.dwanz = 2;
  write2.words = {0x1010, 0x0210};
  Job flagged = fetch(16, 16);
  flagged.dwtyp = 'X';
  flagged.dwnr = 16;
  flagged.kmbyte = 5;
  flagged.kmbit = 3;
  flagged.cpu_nr = 2;
  Job write_dx;
  write_dx.op = 'W';
  write_dx.dwtyp = 'X';
  write_dx.dbnr = 20;
  write_dx.dwnr = 1;
  write_dx.words = {0xBEEF};
  Job fetch65 = fetch(10, 65);
  Job write65;
  write65.op = 'W';
  write65.dwanz = 65;
  write65.words = Words(64, 0xA5A5);
  write65.words.push_back(0x5A5A);
  Job write3;
  write3.op = 'W';
  write3.dwanz = 3;
  write3.words = {0x0102, 0x0304, 0x0506};
  Job db300 = fetch(300);
  Job flag_only = fetch(10);
  flag_only.kmbyte = 5;
  flag_only.kmbit = 3;
  Job cpu_only = fetch(10);
  cpu_only.kmbit = 3;  // under flag byte 255: no flag
  cpu_only.cpu_nr = 2;

  const Row rows[] = {
      {"FETCH DB10 DW0 4 words; 0x1010 and 0x0210 in the reply",
       {},
       "",
       fetch4,
       server_block(fetch_db10_4) +
           partner_block({0x00, 0x00, 0x00, 0x00, 0x12, 0x34, 0x00, 0x10, 0x10, 0x10, 0x10, 0x10,
                          0x10, 0x02, 0x10, 0x10, 0x10, 0x03, 0x37}),
       outcome(0, 0, 0, {0x1234, 0x0010, 0x1010, 0x0210})},
      {"SEND DB10 DW64 2 words: 0x1010 and 0x0210 doubled",
       {},
       "",
       write2,
       server_block({0x00, 0x00, 0x41, 0x44, 0x0A, 0x40, 0x00, 0x02, 0xFF, 0xFF,
                     0x10, 0x10, 0x10, 0x10, 0x02, 0x10, 0x10, 0x10, 0x03, 0x5C}) +
           partner_block(kReactionOk),
       outcome(2, 0, 0)},
      {"FETCH DX16 DW16 16 words, flag 5.3, CPU 2: DLE doubled in the header",
       {},
       "",
       flagged,
       server_block({0x00, 0x00, 0x45, 0x58, 0x10, 0x10, 0x10, 0x10, 0x00, 0x10, 0x10, 0x05, 0x23,
                     0x10, 0x03, 0x28}) +
           partner_block(Bytes{0x00, 0x00, 0x00, 0x00} + repeat(32, 0x00) +
                         Bytes{0x10, 0x03, 0x13}),
       outcome(0, 0, 0, Words(16, 0x0000))},
      {"flag 5.3 without a CPU: byte 10 is 03",
       {},
       "",
       flag_only,
       server_block(
           {0x00, 0x00, 0x45, 0x44, 0x0A, 0x00, 0x00, 0x01, 0x05, 0x03, 0x10, 0x03, 0x1F}) +
           partner_block(kReaction1111),
       outcome(0, 0, 0, {0x1111})},
      {"CPU 2 without a flag: byte 10 is 2F",
       {},
       "",
       cpu_only,
       server_block(
           {0x00, 0x00, 0x45, 0x44, 0x0A, 0x00, 0x00, 0x01, 0xFF, 0x2F, 0x10, 0x03, 0xC9}) +
           partner_block(kReaction1111),
       outcome(0, 0, 0, {0x1111})},
      {"SEND to DX goes as 'A' 'X' by default",
       {},
       "",
       write_dx,
       server_block({0x00, 0x00, 0x41, 0x58, 0x14, 0x01, 0x00, 0x01, 0xFF, 0xFF, 0xBE, 0xEF, 0x10,
                     0x03, 0x4F}) +
           partner_block(kReactionOk),
       outcome(2, 0, 0)},
      {"SEND to DX goes as 'O' 'X' with --dx-send OX",
       {"--dx-send", "OX"},
       "",
       write_dx,
       server_block({0x00, 0x00, 0x4F, 0x58, 0x14, 0x01, 0x00, 0x01, 0xFF, 0xFF, 0xBE, 0xEF, 0x10,
                     0x03, 0x41}) +
           partner_block(kReactionOk),
       outcome(2, 0, 0)},
      {"plain 3964 (--3964): no BCC either way; 0xFF in the reply",
       {"--3964"},
       "",
       fetch(10),
       server_block({0x00, 0x00, 0x45, 0x44, 0x0A, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0x10, 0x03}) +
           partner_block({0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x10, 0x03}),
       outcome(0, 0, 0, {0x00FF})},
      {"the partner's error number 0x32 goes to stat512",
       {},
       "",
       fetch4,
       server_block(fetch_db10_4) + partner_block({0x00, 0x00, 0x00, 0x32, 0x10, 0x03, 0x21}),
       outcome(-1, 0, 0x32)},
      {"FETCH 65 words: 64 in the reply, one after FF 00 'E' 'D'",
       {},
       "",
       fetch65,
       server_block(
           {0x00, 0x00, 0x45, 0x44, 0x0A, 0x00, 0x00, 0x41, 0xFF, 0xFF, 0x10, 0x03, 0x59}) +
           partner_block(Bytes{0x00, 0x00, 0x00, 0x00} + repeat(128, 0xA5) +
                         Bytes{0x10, 0x03, 0x13}) +
           server_block({0xFF, 0x00, 0x45, 0x44, 0x10, 0x03, 0xED}) +
           partner_block({0xFF, 0x00, 0x00, 0x00, 0x5A, 0x5A, 0x10, 0x03, 0xEC}),
       outcome(0, 0, 0, write65.words)},
      {"FETCH 3 words: a reply of 1 word is a wrong length, and nothing more is sent",
       {},
       "",
       fetch(10, 3),
       server_block(
           {0x00, 0x00, 0x45, 0x44, 0x0A, 0x00, 0x00, 0x03, 0xFF, 0xFF, 0x10, 0x03, 0x1B}) +
           partner_block({0x00, 0x00, 0x00, 0x00, 0x12, 0x34, 0x10, 0x03, 0x35}) +
           std::vector<Step>{quiet(300)},
       outcome(-1, 14, 0)},
      {"FETCH 65 words: 130 bytes in one reply are a wrong length",
       {},
       "",
       fetch65,
       server_block(
           {0x00, 0x00, 0x45, 0x44, 0x0A, 0x00, 0x00, 0x41, 0xFF, 0xFF, 0x10, 0x03, 0x59}) +
           partner_block(Bytes{0x00, 0x00, 0x00, 0x00} + repeat(130, 0xA5) +
                         Bytes{0x10, 0x03, 0x13}) +
           std::vector<Step>{quiet(300)},
       outcome(-1, 14, 0)},
      {"SEND 65 words: 64 in the first, one after FF 00 'A' 'D'",
       {},
       "",
       write65,
       server_block(Bytes{0x00, 0x00, 0x41, 0x44, 0x0A, 0x00, 0x00, 0x41, 0xFF, 0xFF} +
                    repeat(128, 0xA5) + Bytes{0x10, 0x03, 0x5D}) +
           partner_block(kReactionOk) +
           server_block({0xFF, 0x00, 0x41, 0x44, 0x5A, 0x5A, 0x10, 0x03, 0xE9}) +
           partner_block({0xFF, 0x00, 0x00, 0x00, 0x10, 0x03, 0xEC}),
       outcome(2, 0, 0)},
      {"MAXTRANS 4: 3 words as 2 + 1",
       {},
       "MAXTRANS 4\n",
       write3,
       server_block({0x00, 0x00, 0x41, 0x44, 0x0A, 0x00, 0x00, 0x03, 0xFF, 0xFF, 0x01, 0x02, 0x03,
                     0x04, 0x10, 0x03, 0x1B}) +
           partner_block(kReactionOk) +
           server_block({0xFF, 0x00, 0x41, 0x44, 0x05, 0x06, 0x10, 0x03, 0xEA}) +
           partner_block({0xFF, 0x00, 0x00, 0x00, 0x10, 0x03, 0xEC}),
       outcome(2, 0, 0)},
      {"DB 300 does not fit the header: refused, nothing sent",
       {},
       "",
       db300,
       {quiet(300)},
       outcome(-1, 0, 0x0C)},
      {"NAK to every STX: TDS 3 attempts, then NAK; stat3964 2",
       {},
       "TDS 3\nTDR 2\n",
       fetch(10),
       {S({STX}), P({NAK}), S({STX}), P({NAK}), S({STX}), P({NAK}), S({NAK}), quiet(100)},
       outcome(-1, 2, 0)},
      {"NAK to every block: TDR 2 blocks, then NAK; stat3964 3",
       {"--3964"},
       "TDS 3\nTDR 2\n",
       fetch(10),
       {S({STX}), P({DLE}),
        S({0x00, 0x00, 0x45, 0x44, 0x0A, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0x10, 0x03}), P({NAK}),
        S({STX}), P({DLE}),
        S({0x00, 0x00, 0x45, 0x44, 0x0A, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0x10, 0x03}), P({NAK}),
        S({NAK}), quiet(100)},
       outcome(-1, 3, 0)},
      {"no DLE within QVZ: NAK before each retry; stat3964 12",
       {},
       "QVZ 50\nTDS 2\n",
       fetch(10),
       {S({STX}), S({NAK, STX}), S({NAK}), quiet(100)},
       outcome(-1, 12, 0)},
      {"no DLE within QVZ with --no-nak-before-retry: one NAK at the end",
       {"--no-nak-before-retry"},
       "QVZ 50\nTDS 2\n",
       fetch(10),
       {S({STX}), S({STX}), S({NAK}), quiet(100)},
       outcome(-1, 12, 0)},
      {"no reaction within the reaction time: stat3964 1",
       {"--reaction-time", "200"},
       "",
       fetch4,
       server_block(fetch_db10_4) + std::vector<Step>{quiet(300)},
       outcome(-1, 1, 0)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PtyPair pty;
    ScriptedPartner partner(pty.master());
    ServerProcess::Options options;
    options.args = row.args;
    options.rc_extra = "PORT " + pty.slave_name() + "\nCLIENTDEBUG 0\n" + row.rc;
    ServerProcess server(options);
    ASSERT_TRUE(server.ready()) << server.log();
    auto child = client(server.rc_file(), {row.job});
    EXPECT_TRUE(play(partner, row.steps));
    EXPECT_EQ(child->next().value_or("(no result)"), row.result);
    EXPECT_EQ(child->wait(), 0);
  }
}

// While our job waits for its reaction the controller sends and fetches on
// its own: each is answered with 0x14 (a continuation out of nowhere with
// 0x36), and none of it reaches the job, which gets its own reaction.
TEST_F(LineServer, TheControllersOwnTelegramsAreAnsweredAndKeptApart) {
  start();
  auto child = client(rc_file(), {fetch(12)});
  EXPECT_TRUE(
      play(partner_, server_block(kFetchDb12) +
                         partner_block({0x00, 0x00, 0x41, 0x44, 0x05, 0x00, 0x00, 0x01, 0xFF, 0xFF,
                                        0x00, 0x2A, 0x10, 0x03, 0x38}) +
                         server_block({0x00, 0x00, 0x00, 0x14, 0x10, 0x03, 0x07}) +
                         partner_block({0x00, 0x00, 0x45, 0x44, 0x05, 0x00, 0x00, 0x01, 0xFF, 0xFF,
                                        0x10, 0x03, 0x16}) +
                         server_block({0x00, 0x00, 0x00, 0x14, 0x10, 0x03, 0x07}) +
                         partner_block({0xFF, 0x00, 0x41, 0x44, 0x00, 0x01, 0x10, 0x03, 0xE8}) +
                         server_block({0xFF, 0x00, 0x00, 0x36, 0x10, 0x03, 0xDA}) +
                         partner_block(kReaction1111)));
  EXPECT_EQ(child->next().value_or("(no result)"), outcome(0, 0, 0, {0x1111}));
  EXPECT_EQ(child->wait(), 0);
  EXPECT_TRUE(server_->log_shows("answered the controller's own telegram"));
  EXPECT_TRUE(status_reads(*server_, shm::status::kOwnTelegramsAnswered, 3));
  EXPECT_TRUE(status_reads(*server_, shm::status::kController, shm::status::kSerial));
}

// The host blocks on the line: the test's own framing (not the server's
// line code) writes the controller's telegrams and the server's answers.
namespace host {

Bytes framed(const Bytes& payload) {
  Bytes out;
  for (const std::uint8_t b : payload) {
    out.push_back(b);
    if (b == DLE) out.push_back(DLE);
  }
  out.push_back(DLE);
  out.push_back(0x03);
  std::uint8_t bcc = 0;
  for (const std::uint8_t b : out) bcc ^= b;
  out.push_back(bcc);
  return out;
}

Bytes with_words(Bytes t, const Words& words, std::size_t at = 0, std::size_t n = 0) {
  for (std::size_t i = at; i < at + n; ++i) {
    t.push_back(static_cast<std::uint8_t>(words[i] >> 8));
    t.push_back(static_cast<std::uint8_t>(words[i] & 0xFF));
  }
  return t;
}

Bytes header(std::uint8_t letter, std::uint8_t db, std::uint8_t dw, std::size_t count,
             std::uint8_t kmbyte = 0xFF, std::uint8_t kmbits = 0xFF) {
  return {0x00,
          0x00,
          letter,
          'D',
          db,
          dw,
          static_cast<std::uint8_t>(count >> 8),
          static_cast<std::uint8_t>(count & 0xFF),
          kmbyte,
          kmbits};
}

// The controller's SEND of words to DB db from dw, telegram by telegram,
// each answered 0x00; the last answer carries last_error.
std::vector<Step> send(std::uint8_t db, std::uint8_t dw, const Words& words,
                       std::uint8_t last_error = 0x00) {
  std::vector<Step> steps;
  for (std::size_t done = 0; done < words.size();) {
    const std::size_t n = std::min<std::size_t>(64, words.size() - done);
    const bool first = done == 0;
    const Bytes head = first ? header('A', db, dw, words.size()) : Bytes{0xFF, 0x00, 'A', 'D'};
    done += n;
    const std::uint8_t error = done == words.size() ? last_error : 0x00;
    steps =
        steps + partner_block(framed(with_words(head, words, done - n, n))) +
        server_block(framed({first ? std::uint8_t{0x00} : std::uint8_t{0xFF}, 0x00, 0x00, error}));
  }
  return steps;
}

// The controller's FETCH of words.size() words: the server's answers carry them.
std::vector<Step> fetch(std::uint8_t db, std::uint8_t dw, const Words& words) {
  std::vector<Step> steps;
  for (std::size_t done = 0; done < words.size();) {
    const std::size_t n = std::min<std::size_t>(64, words.size() - done);
    const bool first = done == 0;
    steps =
        steps +
        partner_block(
            framed(first ? header('E', db, dw, words.size()) : Bytes{0xFF, 0x00, 'E', 'D'})) +
        server_block(framed(with_words(
            {first ? std::uint8_t{0x00} : std::uint8_t{0xFF}, 0x00, 0x00, 0x00}, words, done, n)));
    done += n;
  }
  return steps;
}

Words counting(std::size_t n, std::uint16_t from) {
  Words w(n);
  for (std::size_t i = 0; i < n; ++i) w[i] = static_cast<std::uint16_t>(from + 3 * i);
  return w;
}

}  // namespace host

// The controller's SEND and FETCH on a host block, 1 to 2048-DW words, each
// telegram and answer on the wire; a FETCH then reads back what was stored.
// Words with 0x10 in them are doubled on the wire.
TEST_F(LineServer, TheControllersSendAndFetchOnHostBlocks) {
  start({"--host-blocks", "D200-201"});
  struct Row {
    std::uint8_t dw;
    std::size_t count;
  };
  std::uint16_t from = 0x0F10;
  Words last;
  for (const Row row :
       {Row{0, 1}, Row{16, 64}, Row{100, 65}, Row{7, 130}, Row{255, 2048 - 255}, Row{0, 2048}}) {
    SCOPED_TRACE("DW" + std::to_string(row.dw) + " " + std::to_string(row.count) + " words");
    const Words words = host::counting(row.count, from);
    from = static_cast<std::uint16_t>(from + 0x111);
    EXPECT_TRUE(play(partner_, host::send(200, row.dw, words) + host::fetch(200, row.dw, words)));
    last = words;
  }
  // Beyond the end: refused, nothing moved (the words of the last SEND stay).
  const Words past = host::counting(65, 0xAAAA);
  EXPECT_TRUE(
      play(partner_,
           partner_block(
               host::framed(host::with_words(host::header('A', 200, 255, 1794), past, 0, 64))) +
               server_block(host::framed({0x00, 0x00, 0x00, 0x0A})) +
               partner_block(host::framed(host::header('E', 200, 255, 1794))) +
               server_block(host::framed({0x00, 0x00, 0x00, 0x0A})) +
               partner_block(host::framed(host::with_words({0xFF, 0x00, 'A', 'D'}, past, 64, 1))) +
               server_block(host::framed({0xFF, 0x00, 0x00, 0x36}))));
  // Another block is not a host block: today's answer.
  EXPECT_TRUE(play(partner_, partner_block(host::framed(host::header('E', 5, 0, 1))) +
                                 server_block(host::framed({0x00, 0x00, 0x00, 0x14}))));
  // A data type other than D and X.
  Bytes other = host::header('E', 200, 0, 1);
  other[3] = 'M';
  EXPECT_TRUE(play(partner_, partner_block(host::framed(other)) +
                                 server_block(host::framed({0x00, 0x00, 0x00, 0x0C}))));
  EXPECT_TRUE(play(partner_, host::fetch(200, 255, Words(last.begin() + 255, last.end()))));
}

// A SEND that names a coordination flag sets it; the next one on that flag
// is refused with 0x32 and moves nothing, whether it is one telegram or
// would have been several.
TEST_F(LineServer, AFlaggedSendIsRefusedWhileItsFlagIsSet) {
  start({"--host-blocks", "D200"});
  const Words first = {0x1111, 0x2222};
  const Words second = host::counting(65, 0x5000);
  EXPECT_TRUE(play(partner_, partner_block(host::framed(host::with_words(
                                 host::header('A', 200, 0, 2, 5, 0x03), first, 0, 2))) +
                                 server_block(host::framed({0x00, 0x00, 0x00, 0x00})) +
                                 partner_block(host::framed(host::with_words(
                                     host::header('A', 200, 0, 2, 5, 0x03), second, 0, 2))) +
                                 server_block(host::framed({0x00, 0x00, 0x00, 0x32})) +
                                 partner_block(host::framed(host::with_words(
                                     host::header('A', 200, 0, 65, 5, 0x03), second, 0, 64))) +
                                 server_block(host::framed({0x00, 0x00, 0x00, 0x32})) +
                                 // Another flag is free.
                                 partner_block(host::framed(host::with_words(
                                     host::header('A', 200, 2, 1, 5, 0x04), second, 0, 1))) +
                                 server_block(host::framed({0x00, 0x00, 0x00, 0x00})) +
                                 host::fetch(200, 0, {0x1111, 0x2222, second[0]})));
}

// A reaction nobody waits for never reaches the next job: the late one of
// a job that ran out of time, which comes while the late-reaction guard
// holds the next command back (without the guard that command would have
// gone out at once, been acknowledged, and taken the late reaction for its
// own) or meets the next job's STX (the server yields, priority low, takes
// it and drops it); or a duplicate. A write refused by the controller is
// never reported done on the previous job's 0x00.
TEST_F(LineServer, ALateOrDuplicatedReactionNeverReachesTheNextJob) {
  const Bytes send_db20 = {0x00, 0x00, 0x41, 0x44, 0x14, 0x00, 0x00, 0x01,
                           0xFF, 0xFF, 0x12, 0x34, 0x10, 0x03, 0x25};
  const Bytes send_db21 = {0x00, 0x00, 0x41, 0x44, 0x15, 0x00, 0x00, 0x01,
                           0xFF, 0xFF, 0x56, 0x78, 0x10, 0x03, 0x2C};
  const Bytes reaction_14 = {0x00, 0x00, 0x00, 0x14, 0x10, 0x03, 0x07};
  Job write20;
  write20.op = 'W';
  write20.dbnr = 20;
  write20.words = {0x1234};
  Job write21 = write20;
  write21.dbnr = 21;
  write21.words = {0x5678};
  // The next job's STX meets the stale reaction's STX.
  const std::vector<Step> meets_stx = {S({STX}), P({STX}), S({DLE}), P(kReaction1111), S({DLE})};
  struct Row {
    const char* name;
    std::vector<std::string> args;
    Job first, second;
    std::vector<Step> first_job, between, second_job;
    std::string first_result, second_result;
  };
  const Row rows[] = {
      {"fetch, late, inside the guard",
       {"--late-reaction-guard", "1500"},
       fetch(12),
       fetch(13),
       server_block(kFetchDb12),
       std::vector<Step>{quiet(500)} + partner_block(kReaction1111),
       server_block(kFetchDb13) + partner_block(kReaction2222),
       outcome(-1, 1, 0),
       outcome(0, 0, 0, {0x2222})},
      {"fetch, late, meets the next job's STX",
       {},
       fetch(12),
       fetch(13),
       server_block(kFetchDb12),
       meets_stx,
       server_block(kFetchDb13) + partner_block(kReaction2222),
       outcome(-1, 1, 0),
       outcome(0, 0, 0, {0x2222})},
      {"write, late, inside the guard",
       {"--late-reaction-guard", "1500"},
       write20,
       write21,
       server_block(send_db20),
       std::vector<Step>{quiet(500)} + partner_block(kReactionOk),
       server_block(send_db21) + partner_block(reaction_14),
       outcome(-2, 1, 0),
       outcome(-2, 0, 0x14)},
      {"write, late, meets the next job's STX",
       {},
       write20,
       write21,
       server_block(send_db20),
       {S({STX}), P({STX}), S({DLE}), P(kReactionOk), S({DLE})},
       server_block(send_db21) + partner_block(reaction_14),
       outcome(-2, 1, 0),
       outcome(-2, 0, 0x14)},
      {"fetch, duplicated",
       {},
       fetch(12),
       fetch(13),
       server_block(kFetchDb12) + partner_block(kReaction1111),
       meets_stx,
       server_block(kFetchDb13) + partner_block(kReaction2222),
       outcome(0, 0, 0, {0x1111}),
       outcome(0, 0, 0, {0x2222})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PtyPair pty;
    ScriptedPartner partner(pty.master());
    ServerProcess::Options options;
    options.args = {"--reaction-time", "300"};
    options.args.insert(options.args.end(), row.args.begin(), row.args.end());
    options.rc_extra = "PORT " + pty.slave_name() + "\nCLIENTDEBUG 0\n";
    ServerProcess server(options);
    ASSERT_TRUE(server.ready()) << server.log();
    auto child = client(server.rc_file(), {row.first, row.second});
    EXPECT_TRUE(play(partner, row.first_job));
    EXPECT_EQ(child->next().value_or("(no result)"), row.first_result);
    EXPECT_TRUE(play(partner, row.between));
    EXPECT_TRUE(play(partner, row.second_job));
    EXPECT_EQ(child->next().value_or("(no result)"), row.second_result);
    EXPECT_EQ(child->wait(), 0);
    EXPECT_TRUE(server.log_shows("dropped a reaction that no job waits for")) << server.log();
    EXPECT_TRUE(status_reads(server, shm::status::kLateReactionsDropped, 1));
  }
}

// A partner that never lets the line go quiet: a garbage character every
// 50 ms (ZVZ is 220), from a thread of its own, until it is stopped.
class Noise {
 public:
  explicit Noise(int fd)
      : thread_([this, fd] {
          while (!stop_.load()) {
            const std::uint8_t garbage = 0x55;
            if (::write(fd, &garbage, 1) != 1) return;
            sleep_ms(50);
          }
        }) {}
  ~Noise() { stop(); }
  void stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// On a noisy line a job fails once its telegram has waited the line wait
// (stat3964 20) and nothing of it goes out; a job whose client gave up
// (timed out, then released its block) is withdrawn and never goes out,
// also once the line is quiet again. Either way the server sends only the
// NAK after the noise.
TEST(LineServerNoise, AJobWaitsNoLongerThanTheLineWaitAndIsWithdrawnWhenGivenUp) {
  {
    SCOPED_TRACE("the line wait");
    PtyPair pty;
    ScriptedPartner partner(pty.master());
    ServerProcess::Options options;
    options.args = {"--line-wait", "600"};
    options.rc_extra = "PORT " + pty.slave_name() + "\nCLIENTDEBUG 0\n";
    ServerProcess server(options);
    ASSERT_TRUE(server.ready()) << server.log();
    // The child before the noise's thread: a fork copies one thread only.
    auto child = client(server.rc_file(), {pause(), fetch(12)});
    Noise noise(pty.master());
    sleep_ms(100);
    const auto started = std::chrono::steady_clock::now();
    child->tell("go");
    EXPECT_EQ(child->next().value_or("(no result)"), outcome(-1, 20, 0));
    EXPECT_LT(ms_since(started), 5000);
    EXPECT_EQ(child->wait(), 0);
    noise.stop();
    EXPECT_TRUE(partner.expect({NAK}));
    EXPECT_TRUE(partner.expect_quiet(500));
  }
  {
    SCOPED_TRACE("a job given up");
    PtyPair pty;
    ScriptedPartner partner(pty.master());
    ServerProcess::Options options;
    options.args = {"--verbose", "--line-wait", "0"};
    options.rc_extra = "PORT " + pty.slave_name() + "\nCLIENTDEBUG 0\n";
    ServerProcess server(options);
    ASSERT_TRUE(server.ready()) << server.log();
    const std::string rc = server.rc_file();
    ClientChild child([rc](const ClientChild::Say& say, const ClientChild::Hear& hear) {
      if (rk512m_open_shm(0, rc.c_str(), 60) != 0) return say("attach failed");
      const int nr = rk512m_open_auftr(0, 512, kTimeoutS);
      if (nr < 0) return say("open_auftr failed");
      hear();
      std::uint16_t word = 0;
      unsigned char s3964 = 0, s512 = 0;
      // Gives up after 1 s.
      const int rc_fetch = rkm_fetch(0, static_cast<unsigned char>(nr), &word, 'D', 12, 0, 1, 255,
                                     15, 15, 1, &s3964, &s512);
      say(outcome(rc_fetch, s3964, s512));
      say("closed " + std::to_string(rk512m_close_auftr(0, nr, kTimeoutS)));
      rk512m_close_shm(0, 5);
    });
    Noise noise(pty.master());
    sleep_ms(100);
    child.tell("go");
    EXPECT_TRUE(server.log_shows("fetch D12.0, 1 words")) << server.log();
    EXPECT_EQ(child.next(20000).value_or("(no result)"), outcome(-99, 0, 0));
    EXPECT_EQ(child.next().value_or("(no result)"), "closed 0");
    EXPECT_TRUE(server.log_shows("removed block")) << server.log();
    sleep_ms(200);
    noise.stop();
    EXPECT_TRUE(partner.expect({NAK}));
    EXPECT_TRUE(partner.expect_quiet(1000)) << "the withdrawn job went out";
    EXPECT_EQ(child.wait(), 0);
  }
}

// Jobs queue while one is on the line; a priority job overtakes the normal
// ones that wait.
TEST_F(LineServer, PriorityJobsGoBeforeWaitingNormalOnes) {
  start();
  const std::string rc = rc_file();
  ClientChild child([rc](const ClientChild::Say& say, const ClientChild::Hear& hear) {
    ASSERT_EQ(rk512m_open_shm(0, rc.c_str(), 60), 0);
    int nr[3];
    for (int& n : nr) ASSERT_GE(n = rk512m_open_auftr(0, 512, kTimeoutS), 0);
    std::uint16_t words[3] = {};
    unsigned char s3964[3] = {}, s512[3] = {};
    auto started = [&](int i, bool prio, unsigned short dbnr) {
      const auto j = static_cast<unsigned char>(nr[i]);
      return prio ? rkm_fetch_prio_strt(0, j, &words[i], 'D', dbnr, 0, 1, 255, 15, 15, kTimeoutS,
                                        &s3964[i], &s512[i])
                  : rkm_fetch_strt(0, j, &words[i], 'D', dbnr, 0, 1, 255, 15, 15, kTimeoutS,
                                   &s3964[i], &s512[i]);
    };
    ASSERT_EQ(started(0, false, 12), 0);
    hear();  // its telegram is on the line
    ASSERT_EQ(started(1, false, 13), 0);
    ASSERT_EQ(started(2, true, 14), 0);
    say("queued");
    for (int i = 0; i < 3; ++i) {
      unsigned char funktion = 0;
      int rc_control = 0;
      for (int look = 0;
           look < 1000 && (rc_control = rkm_control(0, static_cast<unsigned char>(nr[i]), &funktion,
                                                    &s3964[i], &s512[i], 10)) == 0;
           ++look) {
      }
      say(outcome(rc_control, s3964[i], s512[i], {words[i]}));
    }
    rk512m_close_shm(0, 5);
  });
  EXPECT_TRUE(play(partner_, server_block(kFetchDb12)));
  child.tell("go");
  EXPECT_EQ(child.next().value_or(""), "queued");
  // Both are taken up (and so queued) before the first job's reaction.
  EXPECT_TRUE(server_->log_shows("fetch D13.0, 1 words"));
  EXPECT_TRUE(server_->log_shows("fetch D14.0, 1 words"));
  EXPECT_TRUE(play(partner_, partner_block(kReaction1111)));
  EXPECT_TRUE(play(partner_, server_block(kFetchDb14) + partner_block({0x00, 0x00, 0x00, 0x00, 0x14,
                                                                       0x14, 0x10, 0x03, 0x13})));
  EXPECT_TRUE(play(partner_, server_block(kFetchDb13) + partner_block({0x00, 0x00, 0x00, 0x00, 0x13,
                                                                       0x13, 0x10, 0x03, 0x13})));
  EXPECT_EQ(child.next().value_or(""), outcome(1, 0, 0, {0x1111}));
  EXPECT_EQ(child.next().value_or(""), outcome(1, 0, 0, {0x1313}));
  EXPECT_EQ(child.next().value_or(""), outcome(1, 0, 0, {0x1414}));
  EXPECT_EQ(child.wait(), 0);
}

// The partner's end goes away in the middle of a job: the job fails at once
// with 16, a job while the line is down at once with 17, the server goes on
// serving the segment, and it reopens PORT, a symlink now pointing to a
// fresh pair, by itself.
TEST_F(LineServer, ALostLineFailsJobsAtOnceAndIsReopenedWhereThePortNowLeads) {
  TempDir dir;
  const std::string port = dir.file("ttyPLC");
  pty_.link_as(port);
  start({}, "", port);
  auto child = client(rc_file(), {fetch(12), fetch(13), pause(), fetch(14), pause(), fetch(12)});
  EXPECT_TRUE(play(partner_, server_block(kFetchDb12) + partner_block(kReaction1111)));
  EXPECT_EQ(child->next().value_or(""), outcome(0, 0, 0, {0x1111}));

  EXPECT_TRUE(play(partner_, server_block(kFetchDb13)));
  const auto lost_at = std::chrono::steady_clock::now();
  pty_.close_master();
  // Well within the reaction time of 5 s.
  EXPECT_EQ(child->next(2000).value_or("(none within 2 s)"), outcome(-1, 16, 0));
  EXPECT_LT(ms_since(lost_at), 2000);
  EXPECT_TRUE(server_->log_shows("line lost")) << server_->log();
  EXPECT_TRUE(status_reads(*server_, shm::status::kLineState, shm::status::kLineDown));

  child->tell("down");
  EXPECT_EQ(child->next(2000).value_or("(none within 2 s)"), outcome(-1, 17, 0));

  PtyPair fresh;
  fresh.link_as(port);
  EXPECT_TRUE(server_->log_shows("line open again", 10000)) << server_->log();
  EXPECT_TRUE(status_reads(*server_, shm::status::kLineState, shm::status::kLineUp));
  child->tell("up");
  ScriptedPartner partner(fresh.master());
  EXPECT_TRUE(play(partner, server_block(kFetchDb12) + partner_block(kReaction2222)));
  EXPECT_EQ(child->next().value_or(""), outcome(0, 0, 0, {0x2222}));
  EXPECT_EQ(child->wait(), 0);
}

// Shutdown in the middle of a job: the exchange is abandoned, the server
// exits at once (after the clients' grace), and the port has its old
// settings again.
TEST_F(LineServer, ShutdownAbandonsTheJobAndRestoresThePort) {
  termios before{};
  ASSERT_EQ(tcgetattr(pty_.master(), &before), 0);  // the slave's settings
  start();
  auto child = client(rc_file(), {fetch(12)});
  EXPECT_TRUE(play(partner_, server_block(kFetchDb12)));
  const auto stop_at = std::chrono::steady_clock::now();
  EXPECT_EQ(server_->stop(10000), 0);
  // Two seconds for the client to detach; nothing waits for the reaction.
  EXPECT_LT(ms_since(stop_at), 4000);
  EXPECT_EQ(child->next().value_or(""), outcome(-100, 0, 0));
  EXPECT_TRUE(server_->log_shows("line closed, the port's settings restored")) << server_->log();
  termios after{};
  ASSERT_EQ(tcgetattr(pty_.master(), &after), 0);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_cflag, before.c_cflag);
}

// The trace: bursts of bytes both ways, the telegrams decoded, a timer that
// ran out with its gap.
TEST_F(LineServer, TraceShowsBytesTelegramsAndWhatRanOut) {
  TempDir dir;
  const std::string trace = dir.file("line.trace");
  start({"--trace", trace, "--reaction-time", "200"});
  auto child = client(rc_file(), {fetch(12), fetch(13)});
  EXPECT_TRUE(play(partner_, server_block(kFetchDb12) + partner_block(kReaction1111)));
  EXPECT_EQ(child->next().value_or(""), outcome(0, 0, 0, {0x1111}));
  EXPECT_TRUE(play(partner_, server_block(kFetchDb13)));
  EXPECT_EQ(child->next().value_or(""), outcome(-1, 1, 0));
  EXPECT_EQ(child->wait(), 0);
  EXPECT_EQ(server_->stop(), 0);
  const std::string text = read_file(trace);
  for (const char* expected :
       {"-> 02", "<- 10", "-> 00 00 45 44 0C 00 00 01 FF FF 10 03 1F", "=> FETCH DB12 DW0 1 word",
        "<= reaction 0x00 + 2 bytes", "!! reaction time 200 ms ran out", "** line open"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  }
}

// A serial device server: the same exchange over TCP; a dropped connection
// is a lost line, and the server connects again.
TEST_F(LineServer, ThroughADeviceServerOverTcp) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  start({}, "", "tcp:127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
  const int first = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(first, 0);
  auto child = client(rc_file(), {fetch(12), pause(), fetch(13)});
  ScriptedPartner over_tcp(first);
  EXPECT_TRUE(play(over_tcp, server_block(kFetchDb12) + partner_block(kReaction1111)));
  EXPECT_EQ(child->next().value_or(""), outcome(0, 0, 0, {0x1111}));

  close(first);
  EXPECT_TRUE(server_->log_shows("line lost")) << server_->log();
  pollfd reconnect{listener, POLLIN, 0};
  ASSERT_EQ(poll(&reconnect, 1, 10000), 1) << "no new connection within 10 s";
  const int second = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(second, 0);
  EXPECT_TRUE(server_->log_shows("line open again", 10000)) << server_->log();
  child->tell("again");
  ScriptedPartner again(second);
  EXPECT_TRUE(play(again, server_block(kFetchDb13) + partner_block(kReaction2222)));
  EXPECT_EQ(child->next().value_or(""), outcome(0, 0, 0, {0x2222}));
  EXPECT_EQ(child->wait(), 0);
  close(second);
  close(listener);
}

// ---- the start ----------------------------------------------------------------------------

// A PORT that cannot be opened: exit 1 with the reason, before the segment
// (an old one under the key stays as it was) and before the pidfile.
TEST(LineServerStart, APortThatCannotBeOpenedRefusesTheStart) {
  TempDir dir;
  const std::string key = dir.file("key");
  write_file(key, "");
  const int old = shmget(ftok(key.c_str(), 'A'), shm::kSegmentSize, IPC_CREAT | IPC_EXCL | 0600);
  ASSERT_GE(old, 0);
  auto* base = static_cast<unsigned char*>(shmat(old, nullptr, 0));
  ASSERT_NE(base, reinterpret_cast<unsigned char*>(-1));
  std::memset(base, 0x5A, 64);
  const std::string rc = dir.file("rc");
  write_file(rc, "SHMNAME " + key + "\nPORT " + dir.file("ttyNONE") + "\n");
  const std::string pidfile = dir.file("pid");
  const std::string err = dir.file("err");

  std::fflush(stdout);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    execl(RK512_SERVER_PATH, RK512_SERVER_PATH, "--pidfile", pidfile.c_str(), rc.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  EXPECT_EQ(wait_child(pid, 10000), 1);
  const std::string said = read_file(err);
  EXPECT_NE(said.find("cannot open PORT " + dir.file("ttyNONE")), std::string::npos) << said;
  EXPECT_NE(said.find("not starting"), std::string::npos) << said;
  EXPECT_FALSE(std::filesystem::exists(pidfile));
  bool untouched = true;
  for (int i = 0; i < 64; ++i) untouched = untouched && base[i] == 0x5A;
  EXPECT_TRUE(untouched) << "the old segment was written";
  shmdt(base);
  shmctl(old, IPC_RMID, nullptr);
}

// The timing the line starts with, as its first log line tells it: QVZ by
// procedure unless the rc-file sets it, the reaction time by BAUD unless
// the option sets it.
TEST(LineServerStart, TimesByProcedureAndSpeedUnlessSet) {
  RK512_SKIP_WITHOUT_PTYS();
  struct Row {
    std::vector<std::string> args;
    const char* rc;
    const char* shown;
  };
  const Row rows[] = {
      {{}, "", "3964R, priority low, QVZ 2000 ms, ZVZ 220 ms, reaction time 5000 ms"},
      {{"--3964"}, "", "3964, priority low, QVZ 550 ms"},
      {{"--3964"}, "QVZ 300\n", "3964, priority low, QVZ 300 ms"},
      {{},
       "BAUD 38400\nMMODE high\n",
       "priority high, QVZ 2000 ms, ZVZ 220 ms, reaction time 3000 ms"},
      {{}, "BAUD 300\n", "reaction time 10000 ms"},
      {{"--reaction-time", "777"}, "BAUD 300\n", "reaction time 777 ms"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.shown);
    PtyPair pty;
    ServerProcess::Options options;
    options.args = row.args;
    options.rc_extra = "PORT " + pty.slave_name() + "\n" + row.rc;
    ServerProcess server(options);
    ASSERT_TRUE(server.ready()) << server.log();
    EXPECT_TRUE(server.log_shows(row.shown)) << server.log();
  }
}

// ---- a controller with a memory image -------------------------------------------------------

Words pattern(int count, std::uint16_t seed) {
  Words w(static_cast<std::size_t>(count));
  // DLE and STX bytes on purpose, in both halves of the words.
  const std::uint16_t specials[] = {0x1010, 0x0210, 0x1002, 0x10FF, 0xFF10, 0x0000};
  for (int i = 0; i < count; ++i)
    w[static_cast<std::size_t>(i)] =
        i % 3 == 0 ? specials[(i / 3 + seed) % 6] : static_cast<std::uint16_t>(seed * 131 + i * 7);
  return w;
}

class MemoryLine : public LineServer {
 protected:
  void SetUp() override {
    LineServer::SetUp();
    if (IsSkipped()) return;
    start();
    ASSERT_EQ(rk512m_open_shm(0, rc_file().c_str(), 60), 0);
  }
  void TearDown() override { rk512m_close_shm(0, 5); }
  MemoryPartner memory_{pty_.master()};
};

TEST_F(MemoryLine, RoundTripsOfEverySizeInDbAndDx) {
  const int job = rk512m_open_auftr(0, 4096, kTimeoutS);
  ASSERT_GE(job, 0);
  const int sizes[] = {1, 10, 64, 65, 130, 2048};
  std::uint16_t seed = 1;
  for (const char dwtyp : {'D', 'X'}) {
    for (const int size : sizes) {
      SCOPED_TRACE(std::string(1, dwtyp) + " " + std::to_string(size) + " words");
      Job w;
      w.op = 'W';
      w.dwtyp = dwtyp;
      w.dbnr = 100;
      w.dwnr = size == 2048 ? 0 : 7;
      w.dwanz = size;
      w.words = pattern(size, seed++);
      EXPECT_EQ(run_job(job, w), outcome(2, 0, 0));
      Job f = w;
      f.op = 'F';
      EXPECT_EQ(run_job(job, f), outcome(0, 0, 0, w.words));
    }
  }
  // DB and DX are apart: DB100 still holds its own 2048 words (seed 6),
  // written before those of DX100 (seed 12).
  Job f;
  f.dbnr = 100;
  f.dwanz = 2048;
  EXPECT_EQ(run_job(job, f), outcome(0, 0, 0, pattern(2048, 6)));
}

// A partner whose FETCH replies fall short of a full telegram (50 words
// where 64 are due): the job ends with a wrong length at the first reply,
// and the line goes on; a FETCH that one reply covers goes through.
TEST_F(LineServer, FetchRepliesShortOfAFullTelegramAreAWrongLength) {
  start();
  MemoryPartner memory(pty_.master(), MemoryPartner::Options{.reply_words = 50});
  ASSERT_EQ(rk512m_open_shm(0, rc_file().c_str(), 60), 0);
  const int job = rk512m_open_auftr(0, 4096, kTimeoutS);
  ASSERT_GE(job, 0);
  Job w;
  w.op = 'W';
  w.dbnr = 20;
  w.dwanz = 130;
  w.words = pattern(130, 9);
  EXPECT_EQ(run_job(job, w), outcome(2, 0, 0));
  Job f = w;
  f.op = 'F';
  EXPECT_EQ(run_job(job, f), outcome(-1, 14, 0));
  f.dwanz = 50;
  EXPECT_EQ(run_job(job, f), outcome(0, 0, 0, Words(w.words.begin(), w.words.begin() + 50)));
  rk512m_close_shm(0, 5);
}

TEST_F(MemoryLine, APollSeesAWrite) {
  const int poll_job = rk512m_open_auftr(0, 512, kTimeoutS);
  const int write_job = rk512m_open_auftr(0, 512, kTimeoutS);
  ASSERT_GE(poll_job, 0);
  ASSERT_GE(write_job, 0);
  Job w;
  w.op = 'W';
  w.dbnr = 40;
  w.dwanz = 4;
  w.words = {1, 2, 3, 4};
  ASSERT_EQ(run_job(write_job, w), outcome(2, 0, 0));
  std::uint16_t polled[4] = {};
  unsigned char s3964 = 0, s512 = 0, funktion = 0;
  ASSERT_EQ(rkm_poll(0, static_cast<unsigned char>(poll_job), polled, 'D', 40, 0, 4, 255, 15, 15,
                     kTimeoutS, &s3964, &s512, 50),
            0);
  auto next_set = [&] {
    for (int look = 0; look < 500; ++look) {
      const int rc =
          rkm_control(0, static_cast<unsigned char>(poll_job), &funktion, &s3964, &s512, 10);
      if (rc != 0) return rc;
    }
    return 0;
  };
  ASSERT_EQ(next_set(), 3);
  EXPECT_EQ(words_text(Words(polled, polled + 4)), "0001 0002 0003 0004");
  w.words = {0x1010, 0x0210, 7, 8};
  ASSERT_EQ(run_job(write_job, w), outcome(2, 0, 0));
  bool seen = false;
  for (int set = 0; set < 20 && !seen; ++set) {
    ASSERT_EQ(next_set(), 3);
    seen = words_text(Words(polled, polled + 4)) == "1010 0210 0007 0008";
  }
  EXPECT_TRUE(seen) << "the poll never showed the write: " << words_text(Words(polled, polled + 4));
}

}  // namespace
}  // namespace rk512::test
