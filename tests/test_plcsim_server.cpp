// The whole link end to end: the real rk512_server on the line, the real
// client library in client processes, and rk512_plcsim on its own
// pseudo-terminal as the controller, with the faults it puts on the line.
// Short line times (ZVZ 50 ms, QVZ 100 ms, reaction time 300 ms) keep the
// table to seconds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "plcsim_process.h"
#include "pty_check.h"
#include "rk512_client.h"
#include "test_support.h"

namespace rk512::test {
namespace {

using Words = std::vector<std::uint16_t>;

constexpr int kTimeoutS = 10;
constexpr int kBufsize = 4096;  // 2048 words

// The same line times on both ends.
const std::vector<std::string> kPlcLine = {"--zvz", "50", "--qvz", "100", "--bwz", "200"};
const char kServerLine[] = "ZVZ 50\nQVZ 100\nBWZ 200\n";
const char kReactionMs[] = "300";

// DB10 as the simulator starts: DLEs and 0x02 wherever a word can hold them.
const char kPreset[] = "DB10 0 0x1010 0x0210 0x1234 0x0010 0xAAAA 0x5555 0x0F0F 0xF0F0\n";
const Words kDb10 = {0x1010, 0x0210, 0x1234, 0x0010, 0xAAAA, 0x5555, 0x0F0F, 0xF0F0};

Words slice(const Words& w, std::size_t first, std::size_t n) {
  return Words(w.begin() + static_cast<std::ptrdiff_t>(first),
               w.begin() + static_cast<std::ptrdiff_t>(first + n));
}

// The simulator and the server on its line.
class Line {
 public:
  explicit Line(const std::vector<std::string>& plc_args,
                const std::vector<std::string>& server_args = {}) {
    write_file(dir_.file("preset"), kPreset);
    std::vector<std::string> args = kPlcLine;
    args.insert(args.end(), {"--preset", dir_.file("preset")});
    args.insert(args.end(), plc_args.begin(), plc_args.end());
    plc_ = std::make_unique<PlcsimProcess>(args);
    if (!plc_->ready()) return;
    ServerProcess::Options options;
    options.args = {"--verbose", "--reaction-time", kReactionMs};
    options.args.insert(options.args.end(), server_args.begin(), server_args.end());
    options.rc_extra = "PORT " + plc_->link() + "\nCLIENTDEBUG 0\n" + kServerLine;
    server_ = std::make_unique<ServerProcess>(options);
  }

  bool ready() const { return plc_->ready() && server_ && server_->ready(); }
  std::string why() const {
    return "simulator:\n" + plc_->log() + (server_ ? "server:\n" + server_->log() : "");
  }
  PlcsimProcess& plc() { return *plc_; }
  ServerProcess& server() { return *server_; }
  const std::string& rc() const { return server_->rc_file(); }

 private:
  TempDir dir_;
  std::unique_ptr<PlcsimProcess> plc_;
  std::unique_ptr<ServerProcess> server_;
};

// A blocking fetch or write as a client makes it.
struct Call {
  char op = 'F';  // 'F' fetch, 'W' write
  unsigned short dbnr = 10;
  int dwnr = 0;
  Words words;  // write: the words; fetch: their number is the count
  int count = 0;
};

struct Result {
  int rc = 0;
  unsigned s3964 = 0, s512 = 0;
  Words words;
};

Result call(int job, const Call& c) {
  Result r;
  unsigned char s3964 = 0, s512 = 0;
  const auto auftr = static_cast<unsigned char>(job);
  if (c.op == 'W') {
    Words words = c.words;
    r.rc = rkm_write(0, auftr, words.data(), 'D', c.dbnr, c.dwnr, static_cast<int>(words.size()),
                     255, 15, 0, kTimeoutS, &s3964, &s512);
  } else {
    r.words.assign(static_cast<std::size_t>(c.count), 0xDEAD);
    r.rc = rkm_fetch(0, auftr, r.words.data(), 'D', c.dbnr, c.dwnr, c.count, 255, 15, 0, kTimeoutS,
                     &s3964, &s512);
    if (r.rc != 0) r.words.clear();
  }
  r.s3964 = s3964;
  r.s512 = s512;
  return r;
}

std::string text(const Result& r) {
  char head[64];
  std::snprintf(head, sizeof head, "rc=%d 3964=%u 512=0x%02X", r.rc, r.s3964, r.s512);
  std::string t = head;
  for (const std::uint16_t w : r.words) {
    char item[8];
    std::snprintf(item, sizeof item, " %04X", w);
    t += item;
  }
  return t;
}

Result ok_fetch(const Words& words) {
  return {0, 0, 0, words};
}

// A client in a process of its own (the library owns SIGALRM of the process
// it runs in), attached to the server with one job open; its exit status is
// 0 when no expectation failed in it.
int failures_so_far() {
  const ::testing::TestResult* result =
      ::testing::UnitTest::GetInstance()->current_test_info()->result();
  int failed = 0;
  for (int i = 0; i < result->total_part_count(); ++i)
    failed += result->GetTestPartResult(i).failed();
  return failed;
}

pid_t spawn_client(const std::string& rc, const std::function<void(int job)>& body) {
  std::fflush(stdout);
  std::fflush(stderr);
  // The child inherits the test's failures so far: only its own count.
  const int failed_before = failures_so_far();
  const pid_t pid = fork();
  if (pid != 0) return pid;
  [&] {
    ASSERT_EQ(rk512m_open_shm(0, rc.c_str(), kTimeoutS), 0);
    const int job = rk512m_open_auftr(0, kBufsize, kTimeoutS);
    ASSERT_GE(job, 0);
    body(job);
    rk512m_close_shm(0, kTimeoutS);
  }();
  std::fflush(stdout);
  _exit(failures_so_far() > failed_before ? 1 : 0);
}

int as_client(const std::string& rc, const std::function<void(int job)>& body) {
  return wait_child(spawn_client(rc, body), 60000);
}

// ---- the fault matrix ----------------------------------------------------------------

// Each fault of the simulator, and what the client sees of it: the first
// job, and (where the line is well again) a second job that reads other
// words, so that nothing left over from the first can pass for its answer.
TEST(PlcsimServer, FaultMatrix) {
  RK512_SKIP_WITHOUT_PTYS();
  const Call fetch_first = {'F', 10, 0, {}, 4};
  const Call write_first = {'W', 11, 0, {0x1111, 0x1010, 0x0203, 0xFFFF}, 0};
  const Call fetch_second = {'F', 10, 4, {}, 4};
  struct Row {
    const char* name;
    std::vector<std::string> plc;
    Call first;
    Result expected;
    bool second_ok;        // the second job succeeds
    std::string plc_sees;  // in the simulator's counts afterwards
    std::string log;       // in the server's log ("" nothing asked)
  };
  const Row rows[] = {
      {"no fault", {}, fetch_first, ok_fetch(slice(kDb10, 0, 4)), true, "faults: none", ""},
      {"corrupted BCC: refused, repeated, succeeds",
       {"--fault", "bad-bcc"},
       fetch_first,
       ok_fetch(slice(kDb10, 0, 4)),
       true,
       "1 repeated",
       ""},
      {"broken DLE doubling: refused, repeated, succeeds",
       {"--fault", "dle-doubling"},
       fetch_first,
       ok_fetch(slice(kDb10, 0, 4)),
       true,
       "1 repeated",
       ""},
      {"character gap over ZVZ: refused, repeated, succeeds",
       {"--fault", "char-gap"},
       fetch_first,
       ok_fetch(slice(kDb10, 0, 4)),
       true,
       "1 repeated",
       ""},
      {"NAK storm on a fetch: attempts exhausted, 2",
       {"--fault", "nak-stx=6"},
       fetch_first,
       {-1, 2, 0, {}},
       true,
       "nak-stx 6",
       ""},
      {"NAK storm on a write: attempts exhausted, 2",
       {"--fault", "nak-stx=6"},
       write_first,
       {-2, 2, 0, {}},
       true,
       "nak-stx 6",
       ""},
      {"never a DLE: 12",
       {"--fault", "no-dle=6"},
       fetch_first,
       {-1, 12, 0, {}},
       true,
       "no-dle 6",
       ""},
      {"mute after the acknowledgement: receive timeout, 1",
       {"--fault", "mute"},
       fetch_first,
       {-1, 1, 0, {}},
       true,
       "mute 1",
       ""},
      {"late reaction: timeout, and never handed to the next job",
       {"--fault", "late"},
       fetch_first,
       {-1, 1, 0, {}},
       true,
       "late 1",
       "dropped a reaction that no job waits for"},
      {"duplicated reaction: the second dropped",
       {"--fault", "duplicate"},
       fetch_first,
       ok_fetch(slice(kDb10, 0, 4)),
       true,
       "duplicate 1",
       "dropped a reaction that no job waits for"},
      {"garbage in idle",
       {"--fault", "garbage"},
       fetch_first,
       ok_fetch(slice(kDb10, 0, 4)),
       true,
       "garbage 1",
       ""},
      {"STX collision resolved by priority",
       {"--fault", "collision"},
       fetch_first,
       ok_fetch(slice(kDb10, 0, 4)),
       true,
       "1 own telegrams (0 unanswered)",
       "answered the controller's own telegram"},
      {"CPU in STOP",
       {"--stop"},
       fetch_first,
       {-1, 0, 0x2A, {}},
       false,
       "1 with an error number",
       ""},
      {"error number of the data block",
       {"--error", "DB10=0x0A"},
       fetch_first,
       {-1, 0, 0x0A, {}},
       false,
       "1 with an error number",
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Line line(row.plc);
    ASSERT_TRUE(line.ready()) << line.why();
    const Row* r = &row;
    EXPECT_EQ(
        as_client(line.rc(),
                  [r, &fetch_second](int job) {
                    EXPECT_EQ(text(call(job, r->first)), text(r->expected)) << r->name;
                    if (r->second_ok) {
                      EXPECT_EQ(text(call(job, fetch_second)), text(ok_fetch(slice(kDb10, 4, 4))))
                          << r->name << ": the second job";
                    }
                  }),
        0)
        << row.name;
    const std::string counts = line.plc().counts_showing(row.plc_sees);
    EXPECT_NE(counts.find(row.plc_sees), std::string::npos) << row.name << "\n" << counts;
    if (!row.log.empty()) {
      EXPECT_TRUE(line.server().log_shows(row.log)) << line.server().log();
    }
  }
}

// A hang-up: the master closes, the slave is destroyed. The job on the line
// fails with the line lost, the next while the line is down; once the
// simulator is back on a fresh pair under the same link, the server reopens
// it and the jobs go through again.
TEST(PlcsimServer, HangUpAndRecovery) {
  RK512_SKIP_WITHOUT_PTYS();
  Line line({"--fault", "hangup", "--hangup-ms", "200"});
  ASSERT_TRUE(line.ready()) << line.why();
  const Call fetch = {'F', 10, 2, {}, 3};
  EXPECT_EQ(as_client(line.rc(),
                      [&](int job) {
                        EXPECT_EQ(text(call(job, fetch)), text({-1, 16, 0, {}})) << "lost";
                        EXPECT_EQ(text(call(job, fetch)), text({-1, 17, 0, {}})) << "down";
                      }),
            0);
  ASSERT_TRUE(line.plc().wait_ready()) << line.why();
  ASSERT_TRUE(line.server().log_shows("line open again", 10000)) << line.server().log();
  EXPECT_EQ(as_client(line.rc(),
                      [&](int job) {
                        EXPECT_EQ(text(call(job, fetch)), text(ok_fetch(slice(kDb10, 2, 3))));
                      }),
            0);
}

// Telegrams the controller starts every 20 ms, SEND and FETCH, while a
// client writes and reads back: the client's words are never disturbed, and
// each of the controller's telegrams is answered.
TEST(PlcsimServer, TheControllersOwnTelegramsNeverDisturbTheJobs) {
  RK512_SKIP_WITHOUT_PTYS();
  for (const char* own : {"send:DB10:0:4:20", "fetch:DB12:0:8:20"}) {
    SCOPED_TRACE(own);
    Line line({"--own", own});
    ASSERT_TRUE(line.ready()) << line.why();
    EXPECT_EQ(as_client(line.rc(),
                        [&](int job) {
                          for (int round = 0; round < 25; ++round) {
                            Words words(static_cast<std::size_t>(1 + round * 5));
                            for (std::size_t i = 0; i < words.size(); ++i)
                              words[i] = static_cast<std::uint16_t>(round << 8 | i);
                            const Call write = {'W', 20, round, words, 0};
                            const Call fetch = {'F', 20, round, {}, static_cast<int>(words.size())};
                            EXPECT_EQ(text(call(job, write)), text({2, 0, 0, {}})) << round;
                            EXPECT_EQ(text(call(job, fetch)), text(ok_fetch(words))) << round;
                          }
                        }),
              0);
    const std::string counts = line.plc().counts();
    EXPECT_EQ(counts.find(" 0 own telegrams"), std::string::npos) << counts;
    EXPECT_NE(counts.find("(0 unanswered)"), std::string::npos) << counts;
    EXPECT_NE(counts.find(" 0 failed)"), std::string::npos) << counts;
  }
}

// Several client processes on one line: each writes and reads back words
// that name it, its round and the word, in sizes that need continuations;
// no word is lost or lands with another client.
TEST(PlcsimServer, SeveralClientsShareTheLine) {
  RK512_SKIP_WITHOUT_PTYS();
  Line line({});
  ASSERT_TRUE(line.ready()) << line.why();
  constexpr int kClients = 5;
  constexpr int kRounds = 6;
  const int sizes[] = {1, 10, 64, 65, 130, 300};
  std::vector<pid_t> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.push_back(spawn_client(line.rc(), [c, &sizes](int job) {
      for (int round = 0; round < kRounds; ++round) {
        Words words(static_cast<std::size_t>(sizes[(round + c) % 6]));
        for (std::size_t i = 0; i < words.size(); ++i)
          words[i] = static_cast<std::uint16_t>(c << 13 | round << 10 | (i & 0x3FF));
        const auto db = static_cast<unsigned short>(30 + c);
        EXPECT_EQ(call(job, {'W', db, round, words, 0}).rc, 2) << "client " << c << " " << round;
        const Result back = call(job, {'F', db, round, {}, static_cast<int>(words.size())});
        EXPECT_EQ(text(back), text(ok_fetch(words))) << "client " << c << " round " << round;
      }
    }));
  }
  for (int c = 0; c < kClients; ++c) EXPECT_EQ(wait_child(clients[c], 120000), 0) << "client " << c;
}

}  // namespace
}  // namespace rk512::test
