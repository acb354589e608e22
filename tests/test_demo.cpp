// rkdemo end to end: its standard output byte for byte, its exit status, and
// the data block it leaves behind, against a fresh real server per test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "line_partner.h"
#include "plcsim_process.h"
#include "pty_check.h"
#include "rk512_client.h"
#include "test_support.h"

#ifndef RK512_DEMO_PATH
// execv does no PATH search, so this fallback is a file name relative to the directory the child
// is in when it starts the demo, after any chdir.
#define RK512_DEMO_PATH "rkdemo"
#endif

namespace rk512::test {
namespace {

// Serves both as argv[0] and in the expected banner and closing line, so the output is compared
// against the path exactly as it is spelled here.
const std::string kDemo = RK512_DEMO_PATH;

// ---- running the demo ----------------------------------------------------------

struct DemoRun {
  std::string out;
  // Stays -1 when no pipe could be made, which matches none of the statuses 0, 1 and 2 that the
  // tests expect.
  int status = -1;
};

// Runs the demo with args in directory cwd (empty: the test's own), reading
// its standard output through a pipe; on_output sees all output so far after
// every read.
DemoRun run_demo(const std::vector<std::string>& args, const std::string& cwd = "",
                 const std::function<void(const std::string&)>& on_output = nullptr) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  // argv holds raw pointers into these strings, so argv_text must be complete before the first
  // data() call and must not change until execv. The null pointer at the end is the terminator
  // execv needs.
  std::vector<std::string> argv_text = {kDemo};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    // Only standard output is redirected; standard error stays that of the test process and never
    // reaches run.out.
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    // 126 and 127 tell a failed chdir and a failed execv apart from the demo's own 0, 1 and 2.
    // _exit skips the exit handlers and stdio buffers the child inherited from the test process.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // The parent has to give up its write end, or read would never report end of file after the demo
  // exits.
  close(fds[1]);
  DemoRun run;
  // Bounds the whole read loop. Past the deadline the loop ends and the output so far is still
  // returned, so the caller sees how far the demo came.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(150);
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    if (std::chrono::steady_clock::now() >= deadline) break;
    // The 100 ms timeout brings a silent demo back to the deadline check; an interrupted poll
    // takes the same path.
    if (poll(&p, 1, 100) <= 0) continue;
    char chunk[4096];
    const ssize_t n = read(fds[0], chunk, sizeof chunk);
    if (n <= 0) break;
    run.out.append(chunk, static_cast<std::size_t>(n));
    // Gets the accumulated text, not the chunk, because a marker the callback looks for may be
    // split over two reads.
    if (on_output) on_output(run.out);
  }
  // Closed before the wait, so a demo still writing after the deadline gets a write error instead
  // of blocking on a full pipe.
  close(fds[0]);
  run.status = wait_child(pid, 10000);
  return run;
}

// ---- the expected transcript -------------------------------------------------------

// Literal text with runs of one progress character between, each run of any
// length including none.
class Transcript {
 public:
  Transcript& text(const std::string& s) {
    // A progress character of 0 marks a literal piece; run() stores the opposite, an empty literal
    // with a nonzero character.
    pieces_.push_back({s, 0});
    return *this;
  }
  Transcript& run(char progress) {
    pieces_.push_back({"", progress});
    return *this;
  }
  Transcript& then(const Transcript& more) {
    pieces_.insert(pieces_.end(), more.pieces_.begin(), more.pieces_.end());
    return *this;
  }

  // Empty when actual matches; otherwise where and how it departs.
  std::string mismatch(const std::string& actual) const {
    // at is the count of bytes matched so far. It never passes actual.size(), so the compare and
    // substr calls below cannot throw; output that ends too early simply compares unequal.
    std::size_t at = 0;
    for (const Piece& p : pieces_) {
      // A run takes every matching character and gives none back, so the literal after a run must
      // not begin with that character. After run('f') comes a tab, after run('s') a newline.
      if (p.progress != 0) {
        while (at < actual.size() && actual[at] == p.progress) ++at;
        continue;
      }
      if (actual.compare(at, p.literal.size(), p.literal) != 0)
        return "at byte " + std::to_string(at) + " expected \"" + printable(p.literal) +
               "\"\n got \"" + printable(actual.substr(at, p.literal.size() + 20)) + "\"";
      at += p.literal.size();
    }
    if (at != actual.size()) return "extra output: \"" + printable(actual.substr(at)) + "\"";
    return "";
  }

 private:
  struct Piece {
    std::string literal;
    char progress;
  };
  // Makes control and Latin-1 bytes readable as three octal digits, the notation of the literals
  // in this file: byte 252 gives 3, 7 and 4, hence \374. The loop variable is unsigned because a
  // plain char may be negative for such bytes.
  static std::string printable(const std::string& s) {
    std::string r;
    for (const unsigned char c : s) {
      if (c == '\n')
        r += "\\n";
      else if (c == '\t')
        r += "\\t";
      else if (c < 32 || c >= 127)
        r += "\\" + std::to_string(c / 64) + std::to_string(c / 8 % 8) + std::to_string(c % 8);
      else
        r += static_cast<char>(c);
    }
    return r;
  }
  std::vector<Piece> pieces_;
};

std::string hex4(int value) {
  char s[16];
  // At least four upper-case hex digits, padded with zeros: 40 gives 0028 and 59 gives 003B.
  std::snprintf(s, sizeof s, "%4.4X", value);
  return s;
}

std::string banner() {
  return "\033[H\033[JRK512-Client '" + kDemo + "' gestartet.\n\n" +
         "verbindung zu shared memory oeffnen ...\n";
}

// The umlauts are single Latin-1 bytes. Octal escapes end after three digits, whereas a hex escape
// would swallow following letters such as the "be" in "\334bertragung".
const char kGeneralJob[] = "Auftrag f\374r allgemeine Zwecke oeffnen  ...\n";

const char kStartedIntro[] =
    "Diese Funktionen sto\337en die \334bertragung an und kehren sofort\n"
    "zum aufrufenden Programm zur\374ck.\n"
    "Die Funktion rk_control dient zur Statusabfrage der angesto\337enen Auftr\344ge.\n";

// Everything up to the poll hand-over of test part 3.
Transcript up_to_poll() {
  Transcript t;
  t.text(banner()).text(kGeneralJob).text("Auftragsnummer 0 erhalten.\n");
  t.text(
      "\n\n=====================================================\n"
      "Teil 1: Verarbeitung mit rk_fetch und rk_write.\n"
      "Diese Funktionen kehren erst zum aufrufenden Programm zur\374ck,\n"
      "wenn die \334bertragung beendet ist.\n"
      "Vorteil: Es ist jeweils nur ein Aufruf erforderlich.\n"
      "Der Zyklus wird 20 mal durchlaufen.\n");
  // The counter runs on through all parts: 0 to 19 here, 20 to 39 in part 2, and from 40 in the
  // poll cycles. This holds only if DW0 is zero when the demo starts.
  for (int n = 0; n < 20; ++n)
    t.text("FETCH...  DW0 = " + hex4(n) + "  ---> DW0 = " + hex4(n + 1) + "  SEND..\n");
  t.text(
      "\n\n==================================================\n"
      "Teil 2: Verarbeitung mit rk_fetch_strt und rk_write_strt.\n");
  t.text(kStartedIntro);
  t.text(
      "Vorteil: W\344hrend eine \334bertragung l\344uft, k\366nnen noch andere Dinge erledigt\n"
      "werden, z.B. die Ausgabe von Statusmeldungen.\n"
      "Der Zyklus wird 20 mal durchlaufen.\n");
  for (int n = 20; n < 40; ++n) {
    // The number of progress characters depends on how long each transfer takes, so these runs are
    // left open while the values around them are fixed.
    t.text("FETCH_STRT...").run('f');
    t.text("\tDW0 = " + hex4(n) + "  ---> DW0 = " + hex4(n + 1) + " WRITE_STRT.. ").run('s');
    t.text("\n");
  }
  t.text(
      "\n\n=======================================\n"
      " Daten senden mit Transfer-Ansto\337\n"
      " Daten holen per POLL-Auftrag\n"
      "\n\n==================================================\n"
      "Teil 3: Verarbeitung mit rk_poll und rk_write_strt.\n");
  t.text(kStartedIntro);
  t.text(
      "Vorteil von rk_poll: Daten werden in einem festen Zeitraster geholt.\n"
      "Der Zyklus wird 20 mal durchlaufen.\n"
      "Auftrag f\374r polling oeffnen  ...\n"
      "Auftragsnummer 1 erhalten.\n"
      "POLL-Auftrag an Server \374bergeben, Raster 1000 ms ...\n");
  return t;
}

// One cycle of part 3, entered with DW0 equal to n: n = 40 expects 0028 ---> 0029.
Transcript poll_cycle(int n) {
  Transcript t;
  t.text("CONTROL ").run('p');
  t.text("\tDW0 = " + hex4(n) + "  ---> DW0 = " + hex4(n + 1) + "    WRITE_STRT.. ").run('s');
  t.text("\n");
  return t;
}

std::string ending() {
  return "\n" + kDemo + " beendet.\n";
}

// ---- tests -----------------------------------------------------------------------

// The whole demo against a ready server, whatever its controller.
void expect_full_run(const ServerProcess& server) {
  // Needs a server no demo has worked on yet, since both the transcript and the block check count
  // from zero.
  const DemoRun run = run_demo({server.rc_file()});
  EXPECT_EQ(run.status, 0);
  Transcript expected = up_to_poll();
  for (int n = 40; n < 60; ++n) expected.then(poll_cycle(n));
  expected.text(ending());
  EXPECT_EQ(expected.mismatch(run.out), "");

  // Sixty cycles on a block that started all zero: word k holds 60 - k, and
  // the words after the ten stay untouched.
  ASSERT_EQ(rk512m_open_shm(0, server.rc_file().c_str(), 60), RK512_OK);
  const int job = rk512m_open_auftr(0, 512, 10);
  ASSERT_GE(job, 0);
  std::uint16_t words[12] = {};
  unsigned char s3964 = 0, s512 = 0;
  ASSERT_EQ(rkm_fetch(0, static_cast<unsigned char>(job), words, 'D', 100, 0, 12, 255, 15, 0, 10,
                      &s3964, &s512),
            0);
  // Fetches two words more than the ten in use: word 0 must be 60, word 9 must be 51, and words 10
  // and 11 must be 0.
  for (int k = 0; k < 12; ++k) EXPECT_EQ(words[k], k < 10 ? 60 - k : 0) << "word " << k;
  rk512m_close_shm(0, 5);
}

TEST(Demo, FullRunPrintsTheTranscriptAndLeavesTheShiftRegister) {
  ServerProcess server;
  ASSERT_TRUE(server.ready()) << server.log();
  expect_full_run(server);
}

// The same transcript with the server on its line, a controller with a
// memory image at the other end of a pseudo-terminal.
TEST(Demo, OverTheLineTheTranscriptIsTheSame) {
  RK512_SKIP_WITHOUT_PTYS();
  PtyPair pty;
  // Destruction runs in reverse order, so the server stops before the controller and the
  // pseudo-terminal it talks through go away.
  MemoryPartner controller(pty.master());
  ServerProcess::Options options;
  // No --simulate here; the PORT line in the rc-file points the server at the line instead.
  options.args = {};
  options.rc_extra = "PORT " + pty.slave_name() + "\nCLIENTDEBUG 0\n";
  ServerProcess server(options);
  ASSERT_TRUE(server.ready()) << server.log();
  expect_full_run(server);
}

// Over the serial line to the controller simulator on a pseudo-terminal,
// the demo prints what it prints against the embedded simulation.
TEST(Demo, OverTheLineToTheControllerSimulatorTheTranscriptIsTheSame) {
  RK512_SKIP_WITHOUT_PTYS();
  PlcsimProcess plc({});
  ASSERT_TRUE(plc.ready()) << plc.log();
  ServerProcess::Options options;
  options.args = {};
  options.rc_extra = "PORT " + plc.link() + "\nCLIENTDEBUG 0\n";
  ServerProcess server(options);
  ASSERT_TRUE(server.ready()) << server.log();
  expect_full_run(server);
  // Every job went over the line, and none failed there.
  const std::string counts = plc.counts();
  EXPECT_NE(counts.find("(0 refused)"), std::string::npos) << counts;
  // The leading space keeps a count such as "10 failed)" from matching, as the opening parenthesis
  // does for the refused count.
  EXPECT_NE(counts.find(" 0 failed)"), std::string::npos) << counts;
}

TEST(Demo, AttachFailuresEndWithStatusOne) {
  TempDir dir;
  // Its unusable line gives a different message from a missing file, so the output shows which
  // rc-file the demo read.
  write_file(dir.file("rk512.rc"), "BOGUS 1\n");  // the default rc-file, in the demo's cwd
  const std::string missing = dir.file("missing.rc");
  // The slash counts too: 1 + 125 is the longest accepted name, 1 + 126 the first refused one.
  const std::string name126 = "/" + std::string(125, 'n');
  const std::string name127 = "/" + std::string(126, 'n');
  const std::string not_found = "\n +++ rk512_clinit:rc-File nicht gefunden\n\n";
  const std::string bad_line =
      "        ERROR >>>>>>> cannot evaluate line:\n"
      "\n +++ rk512_clinit:Fehler bei Auswertung des rc-files\n\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string after_banner;
    bool attempted;  // the banner's attach line comes first
  };
  const Case cases[] = {
      {"one argument names the rc-file", {missing}, not_found, true},
      {"no argument takes ./rk512.rc", {}, bad_line, true},
      {"two arguments take ./rk512.rc", {missing, missing}, bad_line, true},
      {"126 characters are taken", {name126}, not_found, true},
      {"127 characters are refused",
       {name127},
       "Name des rc-files zu lang (hoechstens 126 Zeichen).\n",
       false},
  };
  for (const Case& c : cases) {
    const DemoRun run = run_demo(c.args, dir.path());
    EXPECT_EQ(run.status, 1) << c.name;
    // The banner without its attach line, because an overlong name is refused before the demo
    // tries to attach.
    const std::string head = "\033[H\033[JRK512-Client '" + kDemo + "' gestartet.\n\n";
    const std::string expected = c.attempted ? banner() + c.after_banner : head + c.after_banner;
    EXPECT_EQ(run.out, expected) << c.name;
  }
}

TEST(Demo, NoJobBlockEndsWithStatusTwo) {
  ServerProcess::Options options;
  // With no job blocks the attach still succeeds and opening the first job fails, which sets
  // status 2 apart from the attach failures' status 1.
  options.args = {"--simulate", "--max-blocks", "0"};
  ServerProcess server(options);
  ASSERT_TRUE(server.ready()) << server.log();
  const DemoRun run = run_demo({server.rc_file()});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, banner() + kGeneralJob + "Fehler -6 in rk512_open_auftr\n");
}

TEST(Demo, ShutdownDuringPollPartEndsTheTransferAndDetaches) {
  ServerProcess server;
  ASSERT_TRUE(server.ready()) << server.log();
  const std::string part3 = "Teil 3:";
  bool stopped = false;
  const DemoRun run = run_demo({server.rc_file()}, "", [&](const std::string& out) {
    // The callback runs after each read, so this latch sends the signal only once.
    if (stopped) return;
    const std::size_t p3 = out.find(part3);
    if (p3 == std::string::npos) return;
    const std::size_t control = out.find("CONTROL ", p3);
    // The other text of a poll cycle has no lower-case p, so one found after "CONTROL " is a
    // progress character and shows that a poll wait has begun.
    if (control == std::string::npos || out.find('p', control) == std::string::npos) return;
    stopped = true;
    kill(server.pid(), SIGTERM);
  });
  ASSERT_TRUE(stopped) << run.out;
  EXPECT_EQ(run.status, 0);
  // Some full cycles, then the cycle in whose poll wait the server went away.
  const std::string tail =
      "\n\nFehler beim Datentransfer.\n"
      "Freigabe von Auftrag 0\n"
      "Freigabe von Auftrag 1\n" +
      ending();
  std::string last_mismatch;
  bool matched = false;
  // How many cycles finish before the signal takes effect is a matter of timing, so each count
  // from 0 to 19 is tried until one fits.
  for (int full = 0; full < 20 && !matched; ++full) {
    Transcript expected = up_to_poll();
    for (int n = 40; n < 40 + full; ++n) expected.then(poll_cycle(n));
    // The p in the literal demands at least one progress character, since a run alone would also
    // accept none.
    expected.text("CONTROL p").run('p').text(tail);
    last_mismatch = expected.mismatch(run.out);
    matched = last_mismatch.empty();
  }
  // On failure the message comes from the last count tried, 19 full cycles, which need not be the
  // closest one.
  EXPECT_TRUE(matched) << last_mismatch;
}

}  // namespace
}  // namespace rk512::test
