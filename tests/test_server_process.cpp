// The real server, driven through raw field writes: the test plays its
// clients by hand, so that every step of the exchange can be held, skipped
// or abandoned on purpose.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "process.h"
#include "rk512_shm_layout.h"
#include "server_segment.h"
#include "test_support.h"

namespace {

using rk512::shm::BlockView;
using rk512::shm::SegmentView;
using rk512::test::segment_id_of;
using rk512::test::ServerProcess;
using rk512::test::sleep_ms;
using rk512::test::TempDir;
using rk512::test::wait_until;
namespace shm = rk512::shm;

constexpr int kAnswerWaitMs = 2000;  // generous bound on any one server step

// ---- processes --------------------------------------------------------------

pid_t launch(const std::vector<std::string>& args, const std::string& out_file,
             const std::string& err_file) {
  std::vector<std::string> text = {RK512_SERVER_PATH};
  text.insert(text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    std::freopen(out_file.c_str(), "w", stdout);
    std::freopen(err_file.c_str(), "w", stderr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// A pid that surely names no process: a child that has ended and been reaped.
pid_t dead_pid() {
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

// A child that has ended and is not reaped until the destructor: a zombie,
// which kill(pid, 0) still finds.
class Zombie {
 public:
  Zombie() {
    std::fflush(stdout);
    std::fflush(stderr);
    pid_ = fork();
    if (pid_ == 0) _exit(0);
    siginfo_t info{};
    waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  }
  ~Zombie() { waitpid(pid_, nullptr, 0); }
  Zombie(const Zombie&) = delete;
  Zombie& operator=(const Zombie&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

bool segment_exists(int id) {
  shmid_ds ds{};
  return shmctl(id, IPC_STAT, &ds) == 0;
}

// ---- the segment, attached by the test ---------------------------------------

class Attached {
 public:
  // A failed shmat's (void*) -1 counts as not attached.
  explicit Attached(unsigned char* base)
      : base_(base == reinterpret_cast<unsigned char*>(-1) ? nullptr : base) {}
  explicit Attached(const ServerProcess& server) : base_(server.attach()) {}
  ~Attached() { detach(); }
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;
  bool ok() const { return base_ != nullptr; }
  SegmentView view() const { return SegmentView(base_); }
  void detach() {
    if (base_ != nullptr) shmdt(base_);
    base_ = nullptr;
  }

 private:
  unsigned char* base_;
};

// A client played by hand through the link fields, step by step.
struct HandClient {
  SegmentView seg;
  pid_t pid = getpid();

  bool claim() const {
    seg.link_req_pid().store(pid);
    return wait_until([&] { return seg.link_pid().load() == pid; }, kAnswerWaitMs);
  }
  // Writes the request; the server's answer, or 0 when none came.
  int request(std::int32_t bufsize, std::int32_t link_timeout = 60) const {
    seg.link_bufsize().store(bufsize);
    seg.link_timeout().store(link_timeout);
    seg.link_req().store(1);
    wait_until([&] { return seg.server_stat().load() != 0; }, kAnswerWaitMs);
    return seg.server_stat().load();
  }
  bool acknowledge() const {
    seg.link_req().store(0);
    return wait_until([&] { return seg.server_stat().load() == 0; }, kAnswerWaitMs);
  }
  bool release() const {
    seg.link_req_pid().store(0);
    return wait_until([&] { return seg.link_pid().load() == 0; }, kAnswerWaitMs);
  }
  // A whole exchange: the block index, or minus the refusal answer, or
  // -1000 when a step found no answer.
  int open(std::int32_t bufsize) const {
    if (!claim()) return -1000;
    const int answer = request(bufsize);
    const int index = seg.link_auftr_nr().load();
    if (answer == 0 || !acknowledge() || !release()) return -1000;
    return answer == shm::kGranted ? index : -answer;
  }
  bool remove(int index) const {
    const BlockView b = seg.block(index);
    b.auftr_stat().store(0);
    b.auftr_art().store(shm::kRemove);
    return wait_until([&] { return b.auftr_art().load() == shm::kNotAllocated; }, kAnswerWaitMs);
  }
};

bool link_reset(const SegmentView& seg) {
  return seg.link_pid().load() == 0 && seg.link_req_pid().load() == 0 &&
         seg.link_req().load() == 0 && seg.server_stat().load() == 0;
}

// What most tests here start from: a server (by default with --simulate),
// its segment attached by the test, and a hand client on it. A test takes
// its parts by name: auto& [server, seg, s, client] = run.
struct ServedSegment {
  explicit ServedSegment(const ServerProcess::Options& options = {})
      : server(options), seg(server), s(seg.view()), client{s} {}
  // The server's options before the rc-file.
  explicit ServedSegment(const std::vector<std::string>& args)
      : ServedSegment(ServerProcess::Options{.args = args}) {}
  // Whether the server came up and its segment is attached, and why not.
  ::testing::AssertionResult ready() const {
    if (!server.ready())
      return ::testing::AssertionFailure() << "server not ready: " << server.log();
    if (!seg.ok()) return ::testing::AssertionFailure() << "segment not attached";
    return ::testing::AssertionSuccess();
  }
  ServerProcess server;
  Attached seg;
  SegmentView s;
  HandClient client;
};

// ---- command line and start ----------------------------------------------------

TEST(ServerCommandLine, ExitStatusAndMessage) {
  struct Row {
    const char* name;
    std::vector<std::string> args;  // "RC" stands for the rc-file
    const char* rc;                 // "KEY" stands for an existing key path
    int status;
    const char* text;  // expected in standard output or standard error
  };
  const Row rows[] = {
      {"--help", {"--help"}, "", 0, "usage: rk512_server"},
      {"--help names the reclaim interval", {"--help"}, "", 0, "within 1 s"},
      {"--version", {"--version"}, "", 0, "rk512_server " RK512_VERSION},
      {"-h is --help", {"-h"}, "", 0, "usage: rk512_server"},
      {"a usage error in the shared layout",
       {"--bogus", "RC"},
       "",
       2,
       "rk512_server: unknown option --bogus\nTry 'rk512_server --help'.\n"},
      {"--help lists the line's options", {"--help"}, "", 0, "--reaction-time MS"},
      {"--help lists --check-port", {"--help"}, "", 0, "--check-port"},
      {"--check-port with --simulate",
       {"--check-port", "--simulate", "RC"},
       "SHMNAME KEY\n",
       2,
       "--check-port checks the line at PORT: not with --simulate"},
      {"--check-port with a value",
       {"--check-port=yes", "RC"},
       "SHMNAME KEY\nPORT /nonexistent/tty\n",
       2,
       "--check-port takes no value"},
      {"--check-port without PORT", {"--check-port", "RC"}, "SHMNAME KEY\n", 2, "sets no PORT"},
      {"--check-port with a bad BAUD",
       {"--check-port", "RC"},
       "SHMNAME KEY\nPORT /nonexistent/tty\nBAUD 9601\n",
       2,
       "rc line 3: BAUD 9601"},
      {"--check-port on a PORT that cannot be opened",
       {"--check-port", "RC"},
       "SHMNAME KEY\nPORT /nonexistent/tty\n",
       1,
       "cannot open PORT /nonexistent/tty"},
      {"neither --simulate nor PORT", {"RC"}, "SHMNAME KEY\n", 2, "sets no PORT"},
      {"PORT that cannot be opened",
       {"RC"},
       "SHMNAME KEY\nPORT /nonexistent/tty\n",
       1,
       "cannot open PORT /nonexistent/tty"},
      {"--reaction-time 0",
       {"--simulate", "--reaction-time", "0", "RC"},
       "SHMNAME KEY\n",
       2,
       "--reaction-time takes"},
      {"--late-reaction-guard above the most",
       {"--simulate", "--late-reaction-guard", "600001", "RC"},
       "SHMNAME KEY\n",
       2,
       "--late-reaction-guard takes"},
      {"--line-wait not a number",
       {"--simulate", "--line-wait", "5s", "RC"},
       "SHMNAME KEY\n",
       2,
       "--line-wait takes"},
      {"--dx-send AD",
       {"--simulate", "--dx-send", "AD", "RC"},
       "SHMNAME KEY\n",
       2,
       "--dx-send takes AX, OX or OD"},
      {"--own-telegram-error 0",
       {"--simulate", "--own-telegram-error", "0", "RC"},
       "SHMNAME KEY\n",
       2,
       "--own-telegram-error takes"},
      {"unknown option",
       {"--simulate", "--fast", "RC"},
       "SHMNAME KEY\n",
       2,
       "unknown option --fast"},
      {"missing RCFILE", {"--simulate"}, "", 2, "missing RCFILE"},
      {"--max-blocks above 64",
       {"--simulate", "--max-blocks", "65", "RC"},
       "SHMNAME KEY\n",
       2,
       "--max-blocks"},
      {"--shm-mode narrowing",
       {"--simulate", "--shm-mode", "0600", "RC"},
       "SHMNAME KEY\n",
       2,
       "--shm-mode"},
      {"bad --sim-blocks",
       {"--simulate", "--sim-blocks", "Q7", "RC"},
       "SHMNAME KEY\n",
       2,
       "simulated controller"},
      {"unknown rc key", {"--simulate", "RC"}, "SHMNAME KEY\nSPEED 9\n", 2, "unknown key SPEED"},
      {"rc-file missing", {"--simulate", "/nonexistent/rk512.rc"}, "", 2, "/nonexistent/rk512.rc"},
      {"ftok fails on SHMNAME",
       {"--simulate", "RC"},
       "SHMNAME /nonexistent/key\n",
       1,
       "/nonexistent/key"},
      {"ftok fails on PORT",
       {"--simulate", "RC"},
       "PORT /nonexistent/tty\n",
       1,
       "/nonexistent/tty"},
      {"bad BAUD with --simulate",
       {"--simulate", "RC"},
       "SHMNAME KEY\nBAUD 9601\n",
       2,
       "rc line 2: BAUD 9601 is not a standard rate"},
      {"xonxoff with --simulate",
       {"--simulate", "RC"},
       "SHMNAME KEY\n\nFLOW xonxoff\r\n",
       2,
       "rc line 3: FLOW xonxoff cannot be used"},
      {"bad BAUD without --simulate",
       {"RC"},
       "SHMNAME KEY\nBAUD 9601\n",
       2,
       "rc line 2: BAUD 9601"},
      {"tcp PORT without SHMNAME",
       {"--simulate", "RC"},
       "PORT tcp:gw:4001\n",
       2,
       "rc line 1: PORT tcp:gw:4001 names no file for the segment's key: SHMNAME is required"},
  };
  for (const Row& row : rows) {
    TempDir dir;
    const std::string key = dir.file("key");
    rk512::test::write_file(key, "");
    std::string rc = row.rc;
    if (const auto at = rc.find("KEY"); at != std::string::npos) rc.replace(at, 3, key);
    rk512::test::write_file(dir.file("rc"), rc);
    std::vector<std::string> args = row.args;
    for (auto& a : args)
      if (a == "RC") a = dir.file("rc");

    const pid_t pid = launch(args, dir.file("out"), dir.file("err"));
    EXPECT_EQ(rk512::test::wait_child(pid, 10000), row.status) << row.name;
    const std::string said =
        rk512::test::read_file(dir.file("out")) + rk512::test::read_file(dir.file("err"));
    EXPECT_NE(said.find(row.text), std::string::npos) << row.name << ": " << said;
    const int left = segment_id_of(key);
    EXPECT_LT(left, 0) << row.name << ": a segment was created";
    if (left >= 0) shmctl(left, IPC_RMID, nullptr);
  }
}

// An rc-file that is no file of text stops the start at once with a message
// naming it, where a device or a pipe once kept the server reading for ever,
// deaf to the stop signals.
TEST(ServerCommandLine, RefusesAnRcFileThatIsNoFileOfText) {
  TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string large = dir.file("large");
  rk512::test::write_file(large, std::string(1024 * 1024 + 1, '#'));
  struct Row {
    const char* name;
    std::string rc;
    std::string text;
  };
  const Row rows[] = {
      {"/dev/zero", "/dev/zero", "rc-file /dev/zero is not a regular file (a character device)"},
      {"a pipe", fifo, "rc-file " + fifo + " is not a regular file (a pipe)"},
      {"1 MiB and 1 byte", large, "rc-file " + large + " is larger than 1048576 bytes"},
      {"a directory", dir.path(), "cannot read rc-file " + dir.path() + ": Is a directory"},
  };
  for (const Row& row : rows) {
    const pid_t pid = launch({"--simulate", row.rc}, dir.file("out"), dir.file("err"));
    EXPECT_EQ(rk512::test::wait_child(pid, 10000), 2) << row.name;
    const std::string said = rk512::test::read_file(dir.file("err"));
    EXPECT_NE(said.find(row.text), std::string::npos) << row.name << ": " << said;
  }
}

// --check-port on a pseudo-terminal: the settings as the driver took them
// (a pty keeps no parity), the low-latency request the pty refuses, no
// latency timer; exit 0, no segment, and the port's settings as they were.
// A port that another process holds is exit 1.
TEST(ServerCheckPort, ReportsThePortAsTheDriverTookItAndLeavesItAsItWas) {
  int master = -1, slave = -1;
  char name[256] = {};
  ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
  termios before{};
  ASSERT_EQ(tcgetattr(slave, &before), 0);
  TempDir dir;
  const std::string key = dir.file("key");
  rk512::test::write_file(key, "");
  rk512::test::write_file(dir.file("rc"), "SHMNAME " + key + "\nPORT " + name +
                                              "\nBAUD 19200\nPARITY O\nFLOW rtscts\n");

  pid_t pid = launch({"--check-port", dir.file("rc")}, dir.file("out"), dir.file("err"));
  EXPECT_EQ(rk512::test::wait_child(pid, 10000), 0) << rk512::test::read_file(dir.file("err"));
  const std::string out = rk512::test::read_file(dir.file("out"));
  for (const std::string& line :
       {"PORT          " + std::string(name) + "\n", std::string("speed         19200 baud\n"),
        std::string("parity        none\n"), std::string("data bits     8\n"),
        std::string("stop bits     1\n"), std::string("flow control  rtscts\n"),
        std::string("low latency   not supported by the driver\n"),
        std::string("latency timer not exposed by the system\n"),
        std::string("warning: PORT ") + name + " is a pseudo-terminal, which keeps no parity",
        std::string("\nthe port opened and took its settings")})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  EXPECT_LT(segment_id_of(key), 0) << "a segment was created";
  termios after{};
  ASSERT_EQ(tcgetattr(slave, &after), 0);
  EXPECT_EQ(after.c_cflag, before.c_cflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_lflag, before.c_lflag);

  ASSERT_EQ(flock(slave, LOCK_EX | LOCK_NB), 0);
  pid = launch({"--check-port", dir.file("rc")}, dir.file("out"), dir.file("err"));
  EXPECT_EQ(rk512::test::wait_child(pid, 10000), 1);
  const std::string err = rk512::test::read_file(dir.file("err"));
  EXPECT_NE(err.find("is in use: another process holds its lock"), std::string::npos) << err;
  ::close(master);
  ::close(slave);
}

// With a device server, --check-port connects and says that the serial side
// is the device server's own; a refused connection is exit 1.
TEST(ServerCheckPort, ADeviceServerIsConnectedToAndNoMore) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string port = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  TempDir dir;
  rk512::test::write_file(dir.file("rc"), "SHMNAME /nonexistent/key\nPORT tcp:" + port + "\n");

  pid_t pid = launch({"--check-port", dir.file("rc")}, dir.file("out"), dir.file("err"));
  EXPECT_EQ(rk512::test::wait_child(pid, 10000), 0) << rk512::test::read_file(dir.file("err"));
  const std::string out = rk512::test::read_file(dir.file("out"));
  EXPECT_NE(out.find("device server " + port + ", connected\n"), std::string::npos) << out;
  EXPECT_NE(out.find("do not reach a device server"), std::string::npos) << out;
  EXPECT_EQ(out.find("low latency"), std::string::npos) << out;

  ::close(listener);
  pid = launch({"--check-port", dir.file("rc")}, dir.file("out"), dir.file("err"));
  EXPECT_EQ(rk512::test::wait_child(pid, 10000), 1);
  const std::string err = rk512::test::read_file(dir.file("err"));
  EXPECT_NE(err.find("cannot connect to PORT tcp:" + port), std::string::npos) << err;
}

// The pidfile appears only once every block reads 255, holds the pid, and
// goes again at exit; either stop signal ends the server with 0 and removes
// the segment.
TEST(ServerStart, PidfileMeansReadyAndStopSignalsEndCleanly) {
  for (const int signal_number : {SIGTERM, SIGINT}) {
    const std::string name = strsignal(signal_number);
    TempDir dir;
    const std::string key = dir.file("key");
    rk512::test::write_file(key, "");
    rk512::test::write_file(dir.file("rc"), "SHMNAME " + key + "\n");
    const std::string pidfile = dir.file("server.pid");
    const pid_t pid = launch({"--simulate", "--pidfile", pidfile, dir.file("rc")}, dir.file("out"),
                             dir.file("err"));
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(pidfile); }, 10000)) << name;
    const int id = segment_id_of(key);
    ASSERT_GE(id, 0) << name;
    {
      Attached seg(static_cast<unsigned char*>(shmat(id, nullptr, 0)));
      ASSERT_TRUE(seg.ok()) << name;
      for (int i = 0; i < shm::kBlockCount; ++i)
        ASSERT_EQ(seg.view().block(i).auftr_art().load(), shm::kNotAllocated)
            << name << " block " << i;
    }
    EXPECT_EQ(rk512::test::read_file(pidfile), std::to_string(pid) + "\n") << name;
    EXPECT_EQ(kill(pid, signal_number), 0) << name;
    EXPECT_EQ(rk512::test::wait_child(pid, 10000), 0) << name;
    EXPECT_FALSE(segment_exists(id)) << name;
    EXPECT_FALSE(std::filesystem::exists(pidfile)) << name;
    if (segment_exists(id)) shmctl(id, IPC_RMID, nullptr);
  }
}

// Names planted beside the pidfile: a symbolic link under the temporary
// name that the pidfile once used (FILE.tmp.<pid>) and one at the pidfile
// itself, both pointing at a file that only root may write. The server must
// write through neither and leave the target as it is.
TEST(ServerStart, PidfileNeverFollowsAPlantedLink) {
  TempDir dir;
  const std::string target = dir.file("root-only");
  rk512::test::write_file(target, "keep\n");
  ASSERT_EQ(chmod(target.c_str(), 0600), 0);
  const std::string key = dir.file("key");
  rk512::test::write_file(key, "");
  rk512::test::write_file(dir.file("rc"), "SHMNAME " + key + "\n");
  const std::string pidfile = dir.file("server.pid");
  ASSERT_EQ(symlink(target.c_str(), pidfile.c_str()), 0);

  // The server waits for the links to be planted, once its pid is known.
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  std::vector<std::string> text = {RK512_SERVER_PATH, "--simulate", "--pidfile", pidfile,
                                   dir.file("rc")};
  std::vector<char*> argv;
  for (auto& a : text) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string err = dir.file("err");
  rk512::test::Children children;
  const pid_t pid = children.start([&] {
    close(go[1]);
    char byte = 0;
    if (read(go[0], &byte, 1) != 1) return 126;
    if (std::freopen(err.c_str(), "w", stderr) == nullptr) return 126;
    execv(argv[0], argv.data());
    return 127;
  });
  close(go[0]);
  const std::string guessed = pidfile + ".tmp." + std::to_string(pid);
  ASSERT_EQ(symlink(target.c_str(), guessed.c_str()), 0);
  ASSERT_EQ(write(go[1], "x", 1), 1);
  close(go[1]);
  struct SegmentRemoval {
    std::string key;
    ~SegmentRemoval() {
      if (const int id = segment_id_of(key); id >= 0) shmctl(id, IPC_RMID, nullptr);
    }
  } removal{key};

  const auto regular = [&](const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  };
  ASSERT_TRUE(wait_until([&] { return regular(pidfile); }, 10000));
  EXPECT_EQ(rk512::test::read_file(pidfile), std::to_string(pid) + "\n");
  struct stat st {};
  ASSERT_EQ(stat(pidfile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(rk512::test::read_file(target), "keep\n");
  ASSERT_EQ(lstat(guessed.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the planted link was replaced";
  EXPECT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(children.wait(pid, 10000), 0);
  EXPECT_FALSE(std::filesystem::exists(pidfile));
  EXPECT_EQ(rk512::test::read_file(target), "keep\n");
  // Nothing else is left beside it: no temporary file.
  int left = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    left += entry.path().filename().string().rfind("server.pid.", 0) == 0;
  EXPECT_EQ(left, 1) << "only the planted link";
}

// A symbolic link planted where the trace goes, dangling or pointing at a
// file that only root may write, is refused by name and not followed. The
// trace opens before the line, so a PORT that cannot be opened is enough.
TEST(ServerStart, TraceNeverFollowsAPlantedLink) {
  TempDir dir;
  const std::string target = dir.file("root-only");
  rk512::test::write_file(target, "keep\n");
  ASSERT_EQ(chmod(target.c_str(), 0600), 0);
  const std::string key = dir.file("key");
  rk512::test::write_file(key, "");
  rk512::test::write_file(dir.file("rc.line"), "SHMNAME " + key + "\nPORT /nonexistent/tty\n");
  for (const std::string& points_to : {target, dir.file("new")}) {
    const std::string trace = dir.file("trace");
    std::filesystem::remove(trace);
    ASSERT_EQ(symlink(points_to.c_str(), trace.c_str()), 0);
    const pid_t line =
        launch({"--trace", trace, dir.file("rc.line")}, dir.file("out"), dir.file("err"));
    EXPECT_EQ(rk512::test::wait_child(line, 10000), 1) << points_to;
    const std::string said = rk512::test::read_file(dir.file("err"));
    EXPECT_NE(said.find("the trace file " + trace + " is a symbolic link; not following it"),
              std::string::npos)
        << said;
    EXPECT_EQ(rk512::test::read_file(target), "keep\n") << points_to;
    EXPECT_FALSE(std::filesystem::exists(dir.file("new"))) << points_to;
  }
}

TEST(ServerStart, SegmentHasItsSizeModeRecordAndFreeLink) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    unsigned mode;
  };
  const Row rows[] = {
      {"default mode", {"--simulate"}, 0660},
      {"widened mode", {"--simulate", "--shm-mode", "0666"}, 0666},
  };
  for (const Row& row : rows) {
    ServedSegment run(row.args);
    ASSERT_TRUE(run.ready()) << row.name;
    auto& [server, seg, s, client] = run;
    shmid_ds ds{};
    ASSERT_EQ(shmctl(segment_id_of(server.key_path()), IPC_STAT, &ds), 0) << row.name;
    EXPECT_EQ(ds.shm_segsz, static_cast<std::size_t>(shm::kSegmentSize)) << row.name;
    EXPECT_EQ(ds.shm_perm.mode & 0777, row.mode) << row.name;
    EXPECT_EQ(rk512::server::record_server_pid(seg.view()).load(), server.pid()) << row.name;
    EXPECT_TRUE(link_reset(seg.view())) << row.name;
    EXPECT_TRUE(server.log_shows("ready pid " + std::to_string(server.pid()))) << row.name;
  }
}

TEST(ServerStart, SecondServerOnTheSameKeyRefuses) {
  ServedSegment run;
  ASSERT_TRUE(run.ready());
  auto& [server, seg, s, client] = run;
  EXPECT_EQ(server.run_second(), 1);
  // The first one is untouched and still serves.
  EXPECT_EQ(rk512::server::record_server_pid(s).load(), server.pid());
  EXPECT_EQ(client.open(512), 0);
}

// A segment that exists before the server starts, on a key path of its own.
class EarlierSegment {
 public:
  explicit EarlierSegment(std::size_t size) {
    key_path_ = dir_.file("key");
    rk512::test::write_file(key_path_, "");
    id_ = shmget(ftok(key_path_.c_str(), shm::kKeyProjectId), size, IPC_CREAT | IPC_EXCL | 0600);
    if (id_ >= 0) base_ = static_cast<unsigned char*>(shmat(id_, nullptr, 0));
  }
  ~EarlierSegment() {
    detach();
    if (id_ >= 0) shmctl(id_, IPC_RMID, nullptr);
  }
  EarlierSegment(const EarlierSegment&) = delete;
  EarlierSegment& operator=(const EarlierSegment&) = delete;
  bool ok() const { return base_ != nullptr && base_ != reinterpret_cast<unsigned char*>(-1); }
  SegmentView view() const { return SegmentView(base_); }
  int id() const { return id_; }
  void detach() {
    if (ok()) shmdt(base_);
    base_ = nullptr;
  }
  ServerProcess::Options server_options() const {
    ServerProcess::Options options;
    options.rc_extra = "SHMNAME " + key_path_ + "\n";  // the later line wins
    return options;
  }
  const std::string& key_path() const { return key_path_; }

 private:
  TempDir dir_;
  std::string key_path_;
  int id_ = -1;
  unsigned char* base_ = nullptr;
};

// The recorded server is gone, reaped or not (a zombie whose parent has not
// waited for it yet).
TEST(ServerStart, TakesOverASegmentLeftBehindInPlace) {
  for (const bool reaped : {true, false}) {
    const char* name = reaped ? "server reaped" : "server a zombie";
    Zombie zombie;
    EarlierSegment earlier(shm::kSegmentSize);
    ASSERT_TRUE(earlier.ok()) << name;
    const SegmentView old = earlier.view();
    rk512::server::record_magic(old).store(rk512::server::record::kMagicValue);
    rk512::server::record_server_pid(old).store(reaped ? dead_pid() : zombie.pid());
    // What an old server and its clients left: a block in use and a link in an exchange.
    old.block(5).owner_pid().store(getpid());
    old.block(5).auftr_art().store(shm::kIdle);
    old.link_pid().store(4242);
    old.link_req().store(1);
    old.server_stat().store(shm::kGranted);

    ServerProcess server(earlier.server_options());
    ASSERT_TRUE(server.ready()) << name << ": " << server.log();
    EXPECT_EQ(segment_id_of(earlier.key_path()), earlier.id()) << name;
    EXPECT_EQ(rk512::server::record_server_pid(old).load(), server.pid()) << name;
    EXPECT_EQ(old.block(5).auftr_art().load(), shm::kNotAllocated) << name;
    EXPECT_TRUE(link_reset(old)) << name;
    shmid_ds ds{};
    ASSERT_EQ(shmctl(earlier.id(), IPC_STAT, &ds), 0) << name;
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0660u) << name;
    // The mode the segment has now, read back (it was made 0600).
    EXPECT_TRUE(server.log_shows("taken over from a server that is gone, mode 0660"))
        << name << ": " << server.log();
    EXPECT_EQ(HandClient{old}.open(512), 0) << name;
    earlier.detach();
    EXPECT_EQ(server.stop(), 0) << name;
  }
}

// A segment of full size that carries no server record belongs to some
// other program whose key collides with ours: the server must not wipe it.
TEST(ServerStart, LeavesAForeignSegmentAlone) {
  EarlierSegment foreign(shm::kSegmentSize);
  ASSERT_TRUE(foreign.ok());
  for (std::size_t i = 0; i < static_cast<std::size_t>(shm::kSegmentSize); ++i)
    foreign.view().base()[i] = static_cast<unsigned char>(i * 7 + 1);
  std::vector<unsigned char> before(foreign.view().base(),
                                    foreign.view().base() + shm::kSegmentSize);

  ServerProcess server(foreign.server_options());
  EXPECT_FALSE(server.ready());
  EXPECT_NE(server.log().find("not touching it"), std::string::npos) << server.log();
  EXPECT_EQ(segment_id_of(foreign.key_path()), foreign.id());
  EXPECT_TRUE(std::equal(before.begin(), before.end(), foreign.view().base()));
}

// Ours only when creator and owner are both the server's effective user:
// either of them can remove the segment, widen its mode or hand it on.
TEST(ServerStart, OwnershipOfAnExistingSegment) {
  using rk512::server::Ownership;
  struct Row {
    const char* name;
    uid_t creator, owner, effective;
    Ownership ownership;
  };
  const Row rows[] = {
      {"root's own", 0, 0, 0, Ownership::kOurs},
      {"a user's own", 1000, 1000, 1000, Ownership::kOurs},
      {"another user's, as root", 65534, 65534, 0, Ownership::kOtherOwner},
      {"root's, as a user", 0, 0, 1000, Ownership::kOtherOwner},
      {"made by us, handed to another user", 0, 65534, 0, Ownership::kOtherOwner},
      {"made by another user, handed to us", 65534, 0, 0, Ownership::kOtherCreator},
      {"made and owned by two others", 1000, 1001, 0, Ownership::kOtherOwner},
  };
  for (const Row& row : rows)
    EXPECT_EQ(rk512::server::judge_ownership(row.creator, row.owner, row.effective), row.ownership)
        << row.name;
}

constexpr uid_t kNobody = 65534;

// A segment squatted by another local user under the server's key, made to
// look like one a dead server left: our record, a dead pid, mode 0666. The
// server must leave it as it is and say whose it is, whether that user kept
// it or handed its ownership to the server's user, and also when we made
// it and gave it away. Creating a segment as another user needs root.
TEST(ServerStart, RefusesASegmentOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "creating a segment as another user needs root";
  // "nobody (uid 65534)" where the user database knows the name.
  const std::string nobody = rk512::server::user_text(kNobody);
  const std::string root = rk512::server::user_text(0);
  struct Row {
    const char* name;
    uid_t creator, owner;
    std::string text;
  };
  const Row rows[] = {
      {"squatted and kept", kNobody, kNobody,
       "belongs to another user, " + nobody + ", not to " + root},
      {"squatted and handed to root", kNobody, 0,
       "was created by another user, " + nobody + ", though it is owned by " + root},
      {"root's, handed to another user", 0, kNobody,
       "belongs to another user, " + nobody + " (created by " + root + ")"},
  };
  for (const Row& row : rows) {
    TempDir dir;
    const std::string key_path = dir.file("key");
    rk512::test::write_file(key_path, "");
    const key_t key = ftok(key_path.c_str(), shm::kKeyProjectId);
    const pid_t gone = dead_pid();
    // The squatter: a user outside the server's group, in a child of its own.
    const auto squat = [&]() -> int {
      if (row.creator != 0 && (setgid(kNobody) != 0 || setuid(row.creator) != 0)) return 2;
      const int id = shmget(key, shm::kSegmentSize, IPC_CREAT | IPC_EXCL | 0666);
      if (id < 0) return 3;
      void* base = shmat(id, nullptr, 0);
      if (base == reinterpret_cast<void*>(-1)) return 4;
      const SegmentView view(static_cast<unsigned char*>(base));
      rk512::server::record_magic(view).store(rk512::server::record::kMagicValue);
      rk512::server::record_server_pid(view).store(gone);
      view.block(0).owner_pid().store(4711);  // a mark that the server would wipe
      shmdt(base);
      shmid_ds ds{};
      if (shmctl(id, IPC_STAT, &ds) != 0) return 5;
      ds.shm_perm.uid = row.owner;
      return shmctl(id, IPC_SET, &ds) == 0 ? 0 : 6;
    };
    ASSERT_EQ(rk512::test::wait_child(rk512::test::fork_child(squat), 10000), 0) << row.name;
    const int id = shmget(key, 0, 0);
    ASSERT_GE(id, 0) << row.name;
    struct Removal {
      int id;
      ~Removal() { shmctl(id, IPC_RMID, nullptr); }
    } removal{id};
    shmid_ds before{};
    ASSERT_EQ(shmctl(id, IPC_STAT, &before), 0) << row.name;
    ASSERT_EQ(before.shm_perm.cuid, row.creator) << row.name;
    ASSERT_EQ(before.shm_perm.uid, row.owner) << row.name;

    ServerProcess::Options options;
    options.rc_extra = "SHMNAME " + key_path + "\n";
    ServerProcess server(options);
    EXPECT_FALSE(server.ready()) << row.name;
    EXPECT_EQ(server.start_status(), 1) << row.name << ": " << server.log();
    EXPECT_NE(server.log().find(row.text), std::string::npos) << row.name << ": " << server.log();
    EXPECT_NE(server.log().find("(id " + std::to_string(id) + ")"), std::string::npos)
        << row.name << ": " << server.log();
    // Left exactly as it was: the same segment, its mode, its content.
    shmid_ds after{};
    ASSERT_EQ(shmctl(id, IPC_STAT, &after), 0) << row.name;
    EXPECT_EQ(segment_id_of(key_path), id) << row.name;
    EXPECT_EQ(after.shm_perm.mode & 0777, 0666u) << row.name;
    EXPECT_EQ(after.shm_perm.uid, row.owner) << row.name;
    Attached seg(static_cast<unsigned char*>(shmat(id, nullptr, 0)));
    ASSERT_TRUE(seg.ok()) << row.name;
    EXPECT_EQ(rk512::server::record_server_pid(seg.view()).load(), gone) << row.name;
    EXPECT_EQ(seg.view().block(0).owner_pid().load(), 4711) << row.name;
  }
}

// A segment smaller than ours is replaced only when it carries our record
// and its server is gone; any other stays as it is, and the server refuses.
TEST(ServerStart, ReplacesATooSmallSegmentOnlyWhenItIsOursAndItsServerGone) {
  enum class Content { kOtherProgram, kOurDeadServer, kOurLiveServer };
  struct Row {
    const char* name;
    std::size_t size;
    Content content;
    const char* refusal;  // nullptr: replaced
  };
  const Row rows[] = {
      {"1000 bytes of another program", 1000, Content::kOtherProgram, "not touching it"},
      {"4 bytes of another program", 4, Content::kOtherProgram, "not touching it"},
      {"1000 bytes of our server, gone", 1000, Content::kOurDeadServer, nullptr},
      {"1000 bytes of our server, running", 1000, Content::kOurLiveServer,
       "belongs to a running server"},
  };
  for (const Row& row : rows) {
    EarlierSegment earlier(row.size);
    ASSERT_TRUE(earlier.ok()) << row.name;
    unsigned char* bytes = earlier.view().base();
    for (std::size_t i = 0; i < row.size; ++i) bytes[i] = static_cast<unsigned char>(i * 7 + 1);
    if (row.content != Content::kOtherProgram) {
      rk512::server::record_magic(earlier.view()).store(rk512::server::record::kMagicValue);
      rk512::server::record_server_pid(earlier.view())
          .store(row.content == Content::kOurDeadServer ? dead_pid() : getpid());
    }
    const std::vector<unsigned char> before(bytes, bytes + row.size);
    earlier.detach();  // an attached segment outlives its removal

    ServerProcess server(earlier.server_options());
    const int id = segment_id_of(earlier.key_path());
    if (row.refusal != nullptr) {
      EXPECT_FALSE(server.ready()) << row.name;
      EXPECT_EQ(server.start_status(), 1) << row.name;
      EXPECT_NE(server.log().find(row.refusal), std::string::npos)
          << row.name << ": " << server.log();
      if (row.content == Content::kOtherProgram) {
        EXPECT_NE(server.log().find("(id " + std::to_string(earlier.id()) + ")"), std::string::npos)
            << row.name << ": " << server.log();
      }
      EXPECT_EQ(id, earlier.id()) << row.name;
      Attached again(static_cast<unsigned char*>(shmat(earlier.id(), nullptr, 0)));
      ASSERT_TRUE(again.ok()) << row.name;
      EXPECT_TRUE(std::equal(before.begin(), before.end(), again.view().base())) << row.name;
      continue;
    }
    ASSERT_TRUE(server.ready()) << row.name << ": " << server.log();
    ASSERT_GE(id, 0) << row.name;
    EXPECT_NE(id, earlier.id()) << row.name;
    EXPECT_FALSE(segment_exists(earlier.id())) << row.name;
    shmid_ds ds{};
    ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0) << row.name;
    EXPECT_EQ(ds.shm_segsz, static_cast<std::size_t>(shm::kSegmentSize)) << row.name;
    {
      Attached seg(static_cast<unsigned char*>(shmat(id, nullptr, 0)));
      ASSERT_TRUE(seg.ok()) << row.name;
      EXPECT_EQ(seg.view().block(63).auftr_art().load(), shm::kNotAllocated) << row.name;
    }
    EXPECT_TRUE(server.log_shows("created anew")) << row.name << ": " << server.log();
    EXPECT_EQ(server.stop(), 0) << row.name;
    if (segment_exists(id)) shmctl(id, IPC_RMID, nullptr);
  }
}

// ---- link exchange ------------------------------------------------------------------

// Every byte of the block as the test reads it, for a "was it zeroed" look.
bool buffer_is(const SegmentView& seg, int index, unsigned char value) {
  const BlockView b = seg.block(index);
  const unsigned char* p = seg.data_area() + b.data_offset().load();
  for (std::int32_t i = 0; i < b.data_size().load(); ++i)
    if (std::atomic_ref<unsigned char>(const_cast<unsigned char&>(p[i])).load() != value)
      return false;
  return true;
}

TEST(ServerLink, GrantGivesAnAlignedZeroedBufferAndAFreshBlock) {
  ServedSegment run;
  ASSERT_TRUE(run.ready());
  auto& [server, seg, s, client] = run;

  for (const std::int32_t size : {1, 7, 512, 4096, 49152}) {
    const int index = client.open(size);
    ASSERT_GE(index, 0) << "size " << size;
    const BlockView b = seg.view().block(index);
    EXPECT_EQ(b.data_offset().load() % 8, 0) << "size " << size;
    EXPECT_GE(b.data_size().load(), size) << "size " << size;
    EXPECT_TRUE(shm::buffer_inside_data_area(b.data_offset().load(), b.data_size().load()))
        << "size " << size;
    ASSERT_TRUE(client.remove(index)) << "size " << size;
  }

  // The last owner's words and status bytes do not survive into the next grant.
  const int first = client.open(1000);
  ASSERT_GE(first, 0);
  const BlockView b = seg.view().block(first);
  const std::int32_t offset = b.data_offset().load();
  std::memset(seg.view().data_area() + offset, 0xAB,
              static_cast<std::size_t>(b.data_size().load()));
  b.stat3964().store(7);
  b.stat512().store(0x14);
  b.auftr_stat().store(-1);
  b.client_lock().store(1);
  ASSERT_TRUE(client.remove(first));
  b.client_lock().store(1);  // a client that let its flag stand

  const int again = client.open(1000);
  ASSERT_EQ(again, first);
  EXPECT_EQ(b.data_offset().load(), offset);
  EXPECT_TRUE(buffer_is(seg.view(), again, 0));
  EXPECT_EQ(b.owner_pid().load(), getpid());
  EXPECT_EQ(b.auftr_art().load(), shm::kIdle);
  EXPECT_EQ(b.auftr_stat().load(), 0);
  EXPECT_EQ(b.stat3964().load(), 0);
  EXPECT_EQ(b.stat512().load(), 0);
  EXPECT_EQ(b.server_lock().load(), 0);
  EXPECT_EQ(b.client_lock().load(), 0);

  // Two blocks owned at once never share a byte.
  const int second = client.open(256);
  ASSERT_GE(second, 0);
  ASSERT_NE(second, again);
  const BlockView c = seg.view().block(second);
  EXPECT_TRUE(c.data_offset().load() >= offset + b.data_size().load() ||
              c.data_offset().load() + c.data_size().load() <= offset);
}

TEST(ServerLink, RefusalsAnswer14BeforeAnyBufferCheckAnd13ForSizes) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::int32_t> opened_before;
    std::int32_t bufsize;
    int answer;
  };
  const Row rows[] = {
      {"size 0", {"--simulate"}, {}, 0, 13},
      {"negative size", {"--simulate"}, {}, -1, 13},
      {"size above the data area", {"--simulate"}, {}, 49153, 13},
      {"no stretch left", {"--simulate"}, {40000}, 9153, 13},
      {"--max-blocks reached", {"--simulate", "--max-blocks", "2"}, {8, 8}, 8, 14},
      {"--max-blocks reached, bad size too", {"--simulate", "--max-blocks", "2"}, {8, 8}, 0, 14},
      {"--max-blocks 0", {"--simulate", "--max-blocks", "0"}, {}, 512, 14},
  };
  for (const Row& row : rows) {
    ServedSegment run(row.args);
    ASSERT_TRUE(run.ready()) << row.name;
    auto& [server, seg, s, client] = run;
    for (const std::int32_t size : row.opened_before) ASSERT_GE(client.open(size), 0) << row.name;
    EXPECT_EQ(client.open(row.bufsize), -row.answer) << row.name;
    EXPECT_TRUE(link_reset(seg.view())) << row.name;
    EXPECT_TRUE(server.log_shows("answer " + std::to_string(row.answer)))
        << row.name << ": " << server.log();
  }
}

TEST(ServerLink, LinkStaysWhileTheClaimStandsAndGoesOnceItDiffers) {
  struct Row {
    const char* name;
    bool another_claims;  // else the claim goes to 0
  };
  const Row rows[] = {{"claim given up", false}, {"late claim of another client", true}};
  for (const Row& row : rows) {
    ServedSegment run;
    ASSERT_TRUE(run.ready()) << row.name;
    auto& [server, seg, s, client] = run;
    ASSERT_TRUE(client.claim()) << row.name;
    ASSERT_EQ(client.request(512), shm::kGranted) << row.name;
    ASSERT_TRUE(client.acknowledge()) << row.name;
    sleep_ms(100);
    EXPECT_EQ(s.link_pid().load(), getpid()) << row.name << ": released while still claimed";

    const pid_t other = row.another_claims ? getppid() : 0;
    s.link_req_pid().store(other);
    EXPECT_TRUE(wait_until([&] { return s.link_pid().load() != getpid(); }, kAnswerWaitMs))
        << row.name;
    if (row.another_claims) {
      EXPECT_TRUE(wait_until([&] { return s.link_pid().load() == other; }, kAnswerWaitMs))
          << row.name << ": the late claim is served next";
    }
  }
}

TEST(ServerLink, BackToBackRequestFromTheSamePidIsServed) {
  ServedSegment run;
  ASSERT_TRUE(run.ready());
  auto& [server, seg, s, client] = run;
  ASSERT_TRUE(client.claim());
  ASSERT_EQ(client.request(512), shm::kGranted);
  const int first = s.link_auftr_nr().load();
  ASSERT_TRUE(client.acknowledge());
  // The next open claims again at once: link_pid still names this client.
  ASSERT_EQ(client.request(256), shm::kGranted);
  const int second = s.link_auftr_nr().load();
  ASSERT_TRUE(client.acknowledge());
  ASSERT_TRUE(client.release());
  EXPECT_NE(first, second);
  EXPECT_EQ(s.block(first).owner_pid().load(), getpid());
  EXPECT_EQ(s.block(second).owner_pid().load(), getpid());
  EXPECT_GE(s.block(second).data_size().load(), 256);
}

// A child plays a client up to a step and dies there; its exit status is the
// block it was granted, if any. Dead is dead also before the reap: an
// unreaped child must not hold the link until the stall limit.
TEST(ServerLink, DeadClaimerIsClearedWithoutBlockingOthers) {
  enum class DiesAfter { kNothing, kClaimGranted, kGrantUnread };
  struct Row {
    const char* name;
    DiesAfter dies_after;
    bool reaped;
  };
  const Row rows[] = {
      {"claim of a pid that is gone", DiesAfter::kNothing, true},
      {"dies once its claim is granted", DiesAfter::kClaimGranted, true},
      {"dies before reading its grant", DiesAfter::kGrantUnread, true},
      {"dies once its claim is granted, not reaped", DiesAfter::kClaimGranted, false},
      {"dies before reading its grant, not reaped", DiesAfter::kGrantUnread, false},
  };
  ServedSegment run;
  ASSERT_TRUE(run.ready());
  auto& [server, seg, s, client] = run;
  for (const Row& row : rows) {
    int granted_block = -1;
    if (row.dies_after == DiesAfter::kNothing) {
      s.link_req_pid().store(dead_pid());
    } else {
      std::fflush(stdout);
      std::fflush(stderr);
      const pid_t child = fork();
      if (child == 0) {
        const HandClient own{s, getpid()};
        if (!own.claim()) _exit(100);
        if (row.dies_after == DiesAfter::kClaimGranted) _exit(99);
        if (own.request(512) != shm::kGranted) _exit(101);
        _exit(s.link_auftr_nr().load());
      }
      int status = -1;
      if (row.reaped) {
        status = rk512::test::wait_child(child, 10000);
      } else {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) == 0 &&
            info.si_code == CLD_EXITED)
          status = info.si_status;
      }
      ASSERT_TRUE(status == 99 || (status >= 0 && status < shm::kBlockCount))
          << row.name << ": " << status;
      if (status != 99) granted_block = status;
      if (!row.reaped) {
        EXPECT_TRUE(wait_until([&] { return link_reset(s); }, kAnswerWaitMs)) << row.name;
        waitpid(child, nullptr, 0);
      }
    }
    EXPECT_TRUE(wait_until([&] { return link_reset(s); }, kAnswerWaitMs)) << row.name;
    if (granted_block >= 0) {
      EXPECT_EQ(s.block(granted_block).auftr_art().load(), shm::kNotAllocated) << row.name;
      EXPECT_TRUE(server.log_shows("revoked block " + std::to_string(granted_block))) << row.name;
    }
    // Others are served again.
    const int index = client.open(512);
    ASSERT_GE(index, 0) << row.name;
    ASSERT_TRUE(client.remove(index)) << row.name;
  }
}

TEST(ServerLink, StalledExchangeIsGivenBackAndAnUnreadGrantRevoked) {
  enum class StopsAfter { kClaim, kGrant, kAcknowledge };
  struct Row {
    const char* name;
    StopsAfter stops_after;
    std::int32_t link_timeout;
    int still_standing_ms;  // the link is kept at least this long
    bool block_revoked;
  };
  const Row rows[] = {
      {"grant never read, link_timeout 1", StopsAfter::kGrant, 1, 600, true},
      {"claim kept after the answer was read, link_timeout 2", StopsAfter::kAcknowledge, 2, 1500,
       false},
      {"no request after the claim: 5 s", StopsAfter::kClaim, 0, 4000, false},
  };
  ServedSegment run;
  ASSERT_TRUE(run.ready());
  auto& [server, seg, s, client] = run;
  for (const Row& row : rows) {
    ASSERT_TRUE(client.claim()) << row.name;
    int block = -1;
    if (row.stops_after != StopsAfter::kClaim) {
      ASSERT_EQ(client.request(512, row.link_timeout), shm::kGranted) << row.name;
      block = s.link_auftr_nr().load();
      if (row.stops_after == StopsAfter::kAcknowledge) {
        ASSERT_TRUE(client.acknowledge()) << row.name;
      }
    }
    sleep_ms(row.still_standing_ms);
    EXPECT_EQ(s.link_pid().load(), getpid()) << row.name << ": given back too early";
    EXPECT_TRUE(wait_until([&] { return link_reset(s); }, 5000)) << row.name;
    if (block >= 0) {
      EXPECT_EQ(s.block(block).auftr_art().load(),
                row.block_revoked ? shm::kNotAllocated : shm::kIdle)
          << row.name;
      if (!row.block_revoked) {
        ASSERT_TRUE(client.remove(block)) << row.name;
      }
    }
  }
}

// ---- blocks ------------------------------------------------------------------------

// Tests with the usual set-up and nothing else.
class ServedTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(run_.ready()); }
  ServedSegment run_;
  const ServerProcess& server = run_.server;
  const SegmentView& s = run_.s;
  const HandClient& client = run_.client;
};

class ServerBlocks : public ServedTest {};

TEST_F(ServerBlocks, RemovalFreesBlockAndBufferAtAnyTime) {
  // Two buffers of 30000 bytes do not fit at once: a leak shows at once.
  const int first = client.open(30000);
  ASSERT_GE(first, 0);
  const std::int32_t offset = s.block(first).data_offset().load();
  ASSERT_TRUE(client.remove(first));
  EXPECT_EQ(s.block(first).owner_pid().load(), 0);
  const int second = client.open(30000);
  ASSERT_GE(second, 0) << "the buffer did not come back";
  EXPECT_EQ(s.block(second).data_offset().load(), offset);

  // Over a running poll.
  const BlockView b = s.block(second);
  rk512::test::HandRequest poll;
  poll.raster = 50;
  rk512::test::post_request(b, shm::kPoll, poll);
  ASSERT_TRUE(wait_until([&] { return b.auftr_stat().load() == shm::kPollData; }, kAnswerWaitMs));
  ASSERT_TRUE(client.remove(second));
  EXPECT_EQ(client.open(49152), second) << "the whole area is free again";

  // A removal on a block nobody owns is answered all the same.
  ASSERT_TRUE(client.remove(63));
  EXPECT_TRUE(server.log_shows("removed block " + std::to_string(first)));
}

TEST_F(ServerBlocks, DeadOwnersBlocksAreReclaimedWhateverTheirLock) {
  const int mine = client.open(512);
  ASSERT_GE(mine, 0);

  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t child = fork();
  if (child == 0) {
    const HandClient own{s, getpid()};
    const int a = own.open(512);
    const int b = own.open(512);
    if (a < 0 || b < 0) _exit(1);
    s.block(a).client_lock().store(1);  // dies holding its lock
    _exit(0);
  }
  // Dead, not reaped: a zombie's blocks come back as any dead client's.
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  ASSERT_EQ(info.si_status, 0);
  std::vector<int> theirs;
  for (int i = 0; i < shm::kBlockCount; ++i)
    if (s.block(i).owner_pid().load() == child) theirs.push_back(i);
  ASSERT_EQ(theirs.size(), 2u);

  // Within 1 s plus a pass of the loop; bounded generously.
  for (const int i : theirs) {
    EXPECT_TRUE(
        wait_until([&] { return s.block(i).auftr_art().load() == shm::kNotAllocated; }, 3000))
        << "block " << i;
    EXPECT_EQ(s.block(i).owner_pid().load(), 0) << "block " << i;
  }
  waitpid(child, nullptr, 0);
  EXPECT_EQ(s.block(mine).auftr_art().load(), shm::kIdle);
  EXPECT_EQ(s.block(mine).owner_pid().load(), getpid());
  EXPECT_TRUE(server.log_shows("reclaimed block " + std::to_string(theirs[0])));
}

// ---- liveness ----------------------------------------------------------------------

TEST(ServerLiveness, DeadMeansGoneOrAZombie) {
  // A live child whose name reads like the end of a zombie's stat line: the
  // state is the letter after the last ')'.
  int hold[2];
  int named[2];
  ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(named, O_CLOEXEC), 0);
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t child = fork();
  if (child == 0) {
    close(hold[1]);
    prctl(PR_SET_NAME, "a) Z (b");
    char c = 'n';
    if (write(named[1], &c, 1) != 1) _exit(1);
    while (read(hold[0], &c, 1) > 0) {
    }
    _exit(0);
  }
  close(hold[0]);
  close(named[1]);
  char c = 0;
  ASSERT_EQ(read(named[0], &c, 1), 1);
  close(named[0]);
  const Zombie zombie;

  struct Row {
    const char* name;
    pid_t pid;
    bool alive;
  };
  const Row rows[] = {
      {"this process", getpid(), true},
      {"pid 1", 1, true},
      {"a child named like a zombie's stat line", child, true},
      {"a zombie", zombie.pid(), false},
      {"a reaped child", dead_pid(), false},
      {"pid 0", 0, false},
      {"pid -1", -1, false},
  };
  for (const Row& row : rows)
    EXPECT_EQ(rk512::server::process_alive(row.pid), row.alive) << row.name;
  close(hold[1]);
  EXPECT_EQ(rk512::test::wait_child(child, 10000), 0);
}

// ---- the log ----------------------------------------------------------------------

// A pipe for the server's standard error, both ends close-on-exec, so that
// the server holds the write end alone: the test is its only reader.
class LogPipe {
 public:
  LogPipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    read_ = fds[0];
    write_ = fds[1];
    fcntl(write_, F_SETPIPE_SZ, 4096);  // one page: a few dozen lines fill it
    fcntl(read_, F_SETFL, O_NONBLOCK);  // the read end's own description
  }
  ~LogPipe() {
    close_read();
    close_write();
  }
  LogPipe(const LogPipe&) = delete;
  LogPipe& operator=(const LogPipe&) = delete;
  bool ok() const { return read_ >= 0; }
  int write_end() const { return write_; }
  void close_read() {
    if (read_ >= 0) close(read_);
    read_ = -1;
  }
  void close_write() {
    if (write_ >= 0) close(write_);
    write_ = -1;
  }
  // What the pipe holds now, without waiting.
  std::string drain() const {
    std::string text;
    char chunk[4096];
    ssize_t n = 0;
    while ((n = read(read_, chunk, sizeof chunk)) > 0)
      text.append(chunk, static_cast<std::size_t>(n));
    return text;
  }

 private:
  int read_ = -1;
  int write_ = -1;
};

// A vanished reader (a logger that restarts, "| head") and a reader that
// does not read (a full pipe) cost log lines, never service; the count of
// the lines dropped comes through once the reader reads again.
TEST(ServerLog, AReaderThatHasGoneOrStallsCostsLinesNotService) {
  enum class Reader { kGone, kStalled };
  struct Row {
    const char* name;
    Reader reader;
  };
  const Row rows[] = {{"reader gone", Reader::kGone}, {"reader stalls", Reader::kStalled}};
  // Five lines each with --verbose: well beyond the pipe and the log's queue.
  constexpr int kExchanges = 100;
  for (const Row& row : rows) {
    LogPipe pipe;
    ASSERT_TRUE(pipe.ok()) << row.name;
    ServerProcess::Options options;
    options.args = {"--simulate", "--verbose"};
    options.stderr_fd = pipe.write_end();
    ServedSegment run(options);
    pipe.close_write();
    ASSERT_TRUE(run.ready()) << row.name;
    auto& [server, seg, s, client] = run;
    if (row.reader == Reader::kGone) pipe.close_read();
    ASSERT_GE(client.open(512), 0) << row.name;  // an owned block keeps the server's look short
    for (int i = 0; i < kExchanges; ++i) {
      const int index = client.open(512);
      ASSERT_GE(index, 0) << row.name << ": exchange " << i;
      ASSERT_TRUE(client.remove(index)) << row.name << ": exchange " << i;
    }
    if (row.reader == Reader::kStalled) {
      std::string text;
      const bool noted = wait_until(
          [&] {
            text += pipe.drain();
            const int index = client.open(512);
            if (index >= 0) client.remove(index);
            return text.find(" log lines\n") != std::string::npos;
          },
          5000);
      EXPECT_TRUE(noted) << row.name << ": no count of dropped lines in\n" << text;
      const std::regex stamped(R"(rk512_server \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \S.*)");
      const std::regex note(R"(.* dropped [1-9]\d* log lines)");
      std::size_t start = 0;
      int notes = 0;
      for (std::size_t end = text.find('\n'); end != std::string::npos;
           end = text.find('\n', start)) {
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        EXPECT_TRUE(std::regex_match(line, stamped)) << row.name << ": " << line;
        if (std::regex_match(line, note)) ++notes;
      }
      EXPECT_GE(notes, 1) << row.name;
    }
    seg.detach();
    EXPECT_EQ(server.stop(), 0) << row.name;
  }
}

// ---- shutdown ----------------------------------------------------------------------

TEST(ServerShutdown, TellsAttachedClientsAndRemovesTheSegmentOnceTheyDetach) {
  ServedSegment run;
  ASSERT_TRUE(run.ready());
  auto& [server, seg, s, client] = run;
  const int id = segment_id_of(server.key_path());
  ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
  EXPECT_TRUE(
      wait_until([&] { return seg.view().server_stat().load() == shm::kShutdown; }, kAnswerWaitMs));
  sleep_ms(500);
  EXPECT_TRUE(segment_exists(id)) << "removed while a client is still attached";
  seg.detach();
  EXPECT_TRUE(wait_until([&] { return !segment_exists(id); }, 1800));
  EXPECT_EQ(server.stop(), 0);
  EXPECT_NE(server.log().find("shutting down"), std::string::npos);
}

// A controller job under way must not hold the news back: clients hear of the
// shutdown and the segment goes long before the job could end, and the
// server then exits at once, the job cancelled (its result has nowhere to go).
TEST(ServerShutdown, DoesNotWaitForASlowJobToTellTheClients) {
  constexpr int kJobMs = 30000;
  constexpr int kExitMs = 5000;  // about 2 s, bounded generously
  ServerProcess::Options options;
  options.args = {"--simulate", "--verbose", "--sim-delay-ms", std::to_string(kJobMs)};
  ServedSegment run(options);
  ASSERT_TRUE(run.ready());
  auto& [server, seg, s, client] = run;
  const int id = segment_id_of(server.key_path());
  const int index = client.open(512);
  ASSERT_GE(index, 0);
  const BlockView b = s.block(index);
  rk512::test::post_request(b, shm::kFetch);
  const std::string taken_up = "block " + std::to_string(index) + ": fetch";
  ASSERT_TRUE(
      wait_until([&] { return server.log().find(taken_up) != std::string::npos; }, kAnswerWaitMs))
      << server.log();

  ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
  EXPECT_TRUE(wait_until([&] { return s.server_stat().load() == shm::kShutdown; }, kJobMs / 2))
      << "the shutdown waited for the job";
  seg.detach();
  EXPECT_TRUE(wait_until([&] { return !segment_exists(id); }, kJobMs / 2));
  EXPECT_EQ(server.stop(kExitMs), 0) << "still running with the job: " << server.log();
}

// A server that exits takes its pidfile away only while the file still
// names it: a successor may have written its own meanwhile.
TEST(ServerShutdown, LeavesAPidfileThatNamesAnotherProcess) {
  ServerProcess server;
  ASSERT_TRUE(server.ready()) << server.log();
  const std::string other = std::to_string(getpid()) + "\n";
  rk512::test::write_file(server.pidfile(), other);
  EXPECT_EQ(server.stop(), 0);
  ASSERT_TRUE(std::filesystem::exists(server.pidfile()));
  EXPECT_EQ(rk512::test::read_file(server.pidfile()), other);
}

}  // namespace
