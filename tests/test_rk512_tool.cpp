// The rk512 command-line tool end to end against the real server: what it
// prints, its exit status per class of outcome, and that it gives its job
// block back on every way out, stop signals included.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "prometheus_check.h"
#include "test_support.h"

#ifndef RK512_TOOL_PATH
// Only used when the build does not set the path. execv searches no PATH, so the bare name means a
// file called rk512 in the working directory.
#define RK512_TOOL_PATH "rk512"
#endif

namespace rk512::test {
namespace {

using Json = nlohmann::ordered_json;

// The tool in a child process: standard output through a pipe, standard
// error into a file, $RK512_RC as the row says (unset when empty).
class ToolRun {
 public:
  // as_uid other than 0: the tool runs as that user, in its own group only.
  explicit ToolRun(const std::vector<std::string>& args, const std::string& rc_env = "",
                   uid_t as_uid = 0) {
    // argv holds bare pointers into these strings, so argv_text has to be complete before the loop
    // below takes them. A string added later could move the vector and leave the pointers
    // dangling.
    std::vector<std::string> argv_text = {RK512_TOOL_PATH};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    // execv finds the end of the argument list by this null pointer.
    argv.push_back(nullptr);
    int fds[2];
    // On failure pid_ and out_fd_ keep their -1: read_lines then returns false at once, and the
    // destructor neither waits nor closes anything.
    if (pipe(fds) != 0) return;
    const std::string err_path = err_file_;
    std::fflush(stdout);
    std::fflush(stderr);
    pid_ = fork();
    if (pid_ == 0) {
      // After dup2 descriptor 1 is the child's way into the pipe, and both pipe descriptors are
      // dropped. If the child kept the reading end, the parent's close_output would not leave the
      // pipe without a reader, and the tool would get no SIGPIPE.
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      // Opened before the change of user, while the process may still create files in the test's
      // own directory. The open descriptor stays usable after setuid.
      const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (err >= 0) dup2(err, 2);
      // The order matters: once setuid has given up root, setgroups and setgid would be refused.
      // The one number serves as both user id and group id. 126 marks a failure here, apart from
      // the 127 of a failed execv.
      if (as_uid != 0 && (setgroups(0, nullptr) != 0 || setgid(as_uid) != 0 || setuid(as_uid) != 0))
        _exit(126);
      // Removing the variable keeps a value in the environment of whoever runs the tests from
      // reaching the tool.
      if (rc_env.empty())
        unsetenv("RK512_RC");
      else
        setenv("RK512_RC", rc_env.c_str(), 1);
      // Returns only on failure. _exit then ends the child without running the exit handlers and
      // destructors it inherited from the test process.
      execv(argv[0], argv.data());
      _exit(127);
    }
    // The parent has to drop its copy of the writing end, or the pipe would stay open after the
    // tool's exit and wait() would read on until its deadline.
    close(fds[1]);
    out_fd_ = fds[0];
  }
  // Covers a test that left early through a failed ASSERT: the child is still waited for, though
  // with a limit of one second for each of wait()'s two steps instead of the usual thirty.
  ~ToolRun() {
    if (!reaped_ && pid_ > 0) wait(1000);
    close_output();
  }
  // A copy would close the same descriptor and wait for the same child a second time.
  ToolRun(const ToolRun&) = delete;
  ToolRun& operator=(const ToolRun&) = delete;

  pid_t pid() const { return pid_; }

  // Reads standard output until it holds `lines` newlines or it ends.
  bool read_lines(int lines, int timeout_ms = 20000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // out_ is not cleared between calls, so the number counts from the start of the run:
    // read_lines(2) after read_lines(1) waits for one further line, and lines that are already
    // there are answered without reading.
    while (count_lines() < lines) {
      // A closed output and a passed deadline give the same answer, false. What has been read up
      // to then stays in out_.
      if (out_fd_ < 0 || std::chrono::steady_clock::now() >= deadline) return false;
      pollfd p{out_fd_, POLLIN, 0};
      // Slices of 50 ms let the deadline be looked at while the tool is silent. A poll cut short
      // by a signal is simply tried again.
      if (poll(&p, 1, 50) <= 0) continue;
      char chunk[4096];
      const ssize_t n = read(out_fd_, chunk, sizeof chunk);
      // End of output and a read error are treated alike: the descriptor is closed, and later
      // calls no longer read. A last line without a newline is kept in out_ but not counted.
      if (n <= 0) {
        close_output();
        return count_lines() >= lines;
      }
      out_.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
  }
  // May be called repeatedly, since the -1 marks the descriptor as closed.
  // StopSignalMidPollReleasesTheBlock calls it in mid-run to play a reader that goes away.
  void close_output() {
    if (out_fd_ >= 0) close(out_fd_);
    out_fd_ = -1;
  }
  // Reads all output and waits for the exit: the status, 128 + signal, or -1.
  int wait(int timeout_ms = 30000) {
    // More lines than the tool will print, so this reads to the end of output or the deadline.
    // Reading comes before waiting because a tool that has filled the pipe would block in its
    // write and not reach its exit. The timeout applies to reading and to waiting separately.
    read_lines(1 << 30, timeout_ms);
    // Set before the wait, so that the destructor does not wait again for a child that is already
    // reaped or that has used up its time.
    reaped_ = true;
    return wait_child(pid_, timeout_ms);
  }
  const std::string& out() const { return out_; }
  // Reads the file anew at each call, so a failure message can show standard error while the tool
  // is still running.
  std::string err() const { return read_file(err_file_); }

 private:
  int count_lines() const {
    int n = 0;
    for (const char c : out_) n += c == '\n';
    return n;
  }
  // Has to stay ahead of err_file_: members are initialised in the order they are declared, and
  // the path is built from the directory. Both are ready before the constructor's body forks.
  TempDir dir_;
  std::string err_file_ = dir_.file("stderr");
  pid_t pid_ = -1;
  int out_fd_ = -1;
  bool reaped_ = false;
  std::string out_;
};

// A finished run, copied out of its ToolRun. The arguments travel with it so that
// expect_usage_error can tell whether JSON was asked for.
struct Outcome {
  int status;
  std::string out, err;
  std::vector<std::string> args;
};

Outcome run_tool(const std::vector<std::string>& args, const std::string& rc_env = "",
                 uid_t as_uid = 0) {
  ToolRun run(args, rc_env, as_uid);
  // wait() comes first because it is what collects the output. Both texts are then copied into the
  // Outcome before run and its temporary directory go out of scope.
  const int status = run.wait();
  return {status, run.out(), run.err(), args};
}

// The output as one JSON value, its members in the order they came; null
// when it is not one.
Json parsed(const std::string& out) {
  // The false turns a syntax error into a discarded value instead of an exception. Anything but
  // white space after the first value is an error too, so two objects in a row do not pass as one.
  Json v = Json::parse(out, nullptr, false);
  EXPECT_FALSE(v.is_discarded()) << "not one JSON value:\n" << out;
  return v.is_discarded() ? Json() : v;
}
Json parsed(const Outcome& o) {
  return parsed(o.out);
}

// The keys of an object, in their order.
std::vector<std::string> keys(const Json& object) {
  // The order means something only because Json is the ordered kind, which keeps members as they
  // came. The plain nlohmann::json would hand them back sorted by name.
  std::vector<std::string> names;
  for (auto it = object.begin(); it != object.end(); ++it) names.push_back(it.key());
  return names;
}

// A usage error in its one layout on standard error; on standard output only
// with --json, as the same reason.
void expect_usage_error(const Outcome& o, const std::string& reason, const std::string& row) {
  const std::string tail = "\nTry 'rk512 --help'.\n";
  // rfind with position 0 can match at the very start only, so this asks whether the text begins
  // with the prefix.
  EXPECT_EQ(o.err.rfind("rk512: ", 0), 0u) << row << o.err;
  // Has to stop the function here: with a text shorter than the tail the subtraction below would
  // wrap round and substr would throw.
  ASSERT_GE(o.err.size(), tail.size()) << row;
  EXPECT_EQ(o.err.substr(o.err.size() - tail.size()), tail) << row << o.err;
  // Both newlines belong to the tail, one before the hint and one after it, so the reason itself
  // has to be a single line.
  EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 2) << row << o.err;
  EXPECT_NE(o.err.find(reason), std::string::npos) << row << "\n" << o.err;
  // Looks for the exact argument, so the row with --json=1 does not count as JSON and has to leave
  // standard output empty.
  const bool json = std::find(o.args.begin(), o.args.end(), "--json") != o.args.end();
  if (json) {
    // 7 is the length of "rk512: ". Cutting that and the tail leaves the bare reason: "rk512: no
    // command given" followed by the hint becomes "no command given", which has to equal the JSON
    // member exactly.
    EXPECT_EQ(parsed(o)["usage_error"], o.err.substr(7, o.err.size() - 7 - tail.size())) << row;
  } else {
    EXPECT_EQ(o.out, "") << row;
  }
}

// Every job block of the server's segment is unallocated.
::testing::AssertionResult no_block_owned(const ServerProcess& server) {
  // Attaches from the test process, separately from the tool. The view below reads straight from
  // this mapping and must not be used after the shmdt.
  unsigned char* base = server.attach();
  if (base == nullptr) return ::testing::AssertionFailure() << "cannot attach";
  const shm::SegmentView seg(base);
  std::string owned;
  for (int i = 0; i < shm::kBlockCount; ++i)
    if (seg.block(i).auftr_art().load() != shm::kNotAllocated)
      owned += " " + std::to_string(i) + " (pid " +
               std::to_string(seg.block(i).owner_pid().load()) + ")";
  // Detached before the result is built, so that both ways out let go of the segment. A server's
  // shutdown waits for such attachments.
  shmdt(base);
  if (owned.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "blocks still owned:" << owned;
}

// ---- no server needed ----------------------------------------------------------

TEST(Rk512Tool, UsageErrorsExitOneWithAReason) {
  struct Case {
    std::vector<std::string> args;
    const char* reason;
  };
  // Each reason is a fragment to be found in the message. Several rows sit just past a 16-bit
  // limit: block 65536 and the words 65536 and 0x10000 do not fit unsigned, -32769 does not fit
  // signed. No row names an rc-file, and a setup failure would exit 2, so status 1 shows that the
  // argument error comes first.
  const Case cases[] = {
      {{}, "no command"},
      {{"read", "DB100", "0", "1"}, "unknown command"},
      {{"fetch", "DB100", "0"}, "needs AREA DW COUNT"},
      {{"write", "DB100", "0"}, "needs AREA DW WORD"},
      {{"fetch", "DC100", "0", "1"}, "AREA is"},
      {{"fetch", "DB", "0", "1"}, "AREA is"},
      {{"fetch", "DB65536", "0", "1"}, "AREA is"},
      {{"fetch", "DB100", "x", "1"}, "DW is"},
      {{"fetch", "DB100", "0", "0"}, "COUNT is"},
      {{"fetch", "DB100", "0", "2049"}, "COUNT is"},
      {{"fetch", "DB100", "0", "1", "2"}, "unexpected argument"},
      {{"write", "DB100", "0", "65536"}, "a WORD is"},
      {{"write", "DB100", "0", "-32769"}, "a WORD is"},
      {{"write", "DB100", "0", "0x10000"}, "a WORD is"},
      {{"write", "DB100", "0", "-0"}, "a WORD is"},
      {{"fetch", "DB100", "0", "1", "--bogus"}, "unknown option --bogus"},
      {{"fetch", "DB100", "0", "1", "-c"}, "-c needs a value"},
      {{"fetch", "DB100", "0", "1", "-s", "10"}, "-s takes a number from 0 to 9"},
      {{"fetch", "DB100", "0", "1", "--timeout", "0"}, "--timeout takes"},
      {{"fetch", "DB100", "0", "1", "--flag", "255"}, "--flag takes BYTE.BIT"},
      {{"fetch", "DB100", "0", "1", "--json=1"}, "--json takes no value"},
      {{"fetch", "DB100", "0", "1", "--hex", "--signed"}, "exclude each other"},
      {{"fetch", "DB100", "0", "1", "--hex", "--json"}, "--hex is for text"},
      {{"fetch", "DB100", "0", "1", "--count", "2"}, "are for poll"},
      {{"write", "DB100", "0", "1", "--raster", "100"}, "are for poll"},
      {{"poll", "DB100", "0", "1", "--prio"}, "no priority form"},
  };
  for (const Case& c : cases) {
    // The joined arguments serve as the row's name in failure messages.
    std::string row;
    for (const auto& a : c.args) row += a + " ";
    const Outcome o = run_tool(c.args);
    EXPECT_EQ(o.status, 1) << row;
    expect_usage_error(o, c.reason, row);
  }
}

// A usage error, told as JSON too: the reason, and the command when one was given.
TEST(Rk512Tool, UsageErrorsAsJson) {
  struct Case {
    std::vector<std::string> args;
    // nullptr stands for a JSON null: the arguments hold no command that the tool knows.
    const char* op;
    const char* reason;
  };
  // The option stands before the command in some rows and after it in others, and the error may
  // come before or after --json: the report has to be JSON in each of these orders.
  const Case cases[] = {
      {{"--json"}, nullptr, "no command given"},
      {{"--json", "read"}, nullptr, "unknown command 'read'"},
      {{"fetch", "DB100", "0", "1", "--hex", "--json"}, "fetch", "--hex is for text"},
      {{"--json", "write", "DB1", "0", "--bogus"}, "write", "unknown option --bogus"},
      {{"--json", "poll", "DB1", "0", "1", "--raster"}, "poll", "--raster needs a value"},
      {{"status", "--json", "--watch"}, "status", "not with --watch"},
  };
  for (const Case& c : cases) {
    std::string row;
    for (const auto& a : c.args) row += a + " ";
    const Outcome o = run_tool(c.args);
    EXPECT_EQ(o.status, 1) << row;
    // One newline means the object is printed on a single line. It is an ASSERT because parsing
    // anything else would only add confusing failures.
    ASSERT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 1) << row << o.out;
    const Json v = parsed(o);
    EXPECT_EQ(keys(v), (std::vector<std::string>{"op", "usage_error"})) << row << o.out;
    // Kept apart because a null char pointer cannot be compared as a string.
    if (c.op == nullptr) {
      EXPECT_TRUE(v["op"].is_null()) << row << o.out;
    } else {
      EXPECT_EQ(v["op"], c.op) << row << o.out;
    }
    EXPECT_NE(v["usage_error"].get<std::string>().find(c.reason), std::string::npos) << row;
    // Rebuilds standard error from the JSON reason, so the two reports cannot differ even by a
    // character.
    EXPECT_EQ(o.err, "rk512: " + v["usage_error"].get<std::string>() + "\nTry 'rk512 --help'.\n")
        << row;
  }
}

// Every option that --help names is on the manual page and the docs page too.
TEST(Rk512Tool, HelpVersionAndPagesAgree) {
  // Help wins over the unknown option behind it: the status is 0, not the 1 of a usage error.
  const Outcome help = run_tool({"fetch", "--help", "--bogus"});
  EXPECT_EQ(help.status, 0);
  ASSERT_EQ(help.out.rfind("Usage: rk512 ", 0), 0u) << help.out;
  const Outcome version = run_tool({"--version"});
  EXPECT_EQ(version.status, 0);
  // RK512_VERSION has to be a string literal, as the compiler joins it with its neighbours. The
  // same holds for RK512_SOURCE_DIR below.
  EXPECT_EQ(version.out, "rk512 " RK512_VERSION "\n");

  const std::string man = read_file(RK512_SOURCE_DIR "/docs/man/rk512.1");
  const std::string page = read_file(RK512_SOURCE_DIR "/docs/rk512.md");
  ASSERT_FALSE(man.empty());
  ASSERT_FALSE(page.empty());
  // The second group is the option itself; the first asks for a line start, white space or an
  // opening bracket before it. From " [--hex]" it takes "--hex". Single-letter options are matched
  // only as -c and -s, so a new one has to be added here to be checked.
  const std::regex option(R"((^|[\s\[])(--[a-z]+|-[cs])\b)");
  std::set<std::string> names;
  for (std::sregex_iterator it(help.out.begin(), help.out.end(), option), end; it != end; ++it)
    names.insert((*it)[2]);
  names.erase("--name");  // of "--name=value"
  // Guards the loop below, which would pass without checking anything if the help changed its
  // layout and the pattern found no names.
  EXPECT_GE(names.size(), 13u);
  for (const std::string& name : names) {
    std::string roff;  // roff writes each '-' of an option as "\-"
    for (const char c : name) roff += c == '-' ? std::string("\\-") : std::string(1, c);
    EXPECT_NE(man.find(roff), std::string::npos) << name << " missing from rk512.1";
    EXPECT_NE(page.find(name), std::string::npos) << name << " missing from rk512.md";
  }
}

TEST(Rk512Tool, SetupFailuresExitTwoWithTheConnectionText) {
  TempDir dir;
  const std::string bad_key = dir.file("rc.bad");
  // A keyword the rc-file reader does not know, which leads to code -2.
  write_file(bad_key, "BOGUS 1\n");
  const std::string no_segment = dir.file("rc.nosegment");
  // The key file exists, but no server has made a segment under its key. That separates this case
  // from rc.nokeyfile below, where the key path itself is missing.
  write_file(dir.file("key"), "");
  write_file(no_segment, "SHMNAME " + dir.file("key") + "\n");
  // The path ends in rk512/ttyS7.rc, the shape of the packaged service's /etc/rk512/NAME.rc. For
  // it the tool is expected to name the very unit to start, rk512_server@ttyS7, in place of the
  // general advice given for rc.nosegment.
  ASSERT_EQ(mkdir(dir.file("rk512").c_str(), 0700), 0);
  const std::string service_rc = dir.file("rk512/ttyS7.rc");
  write_file(service_rc, "SHMNAME " + dir.file("key") + "\n");
  const std::string no_key_file = dir.file("rc.nokeyfile");
  write_file(no_key_file, "SHMNAME " + dir.file("absent") + "\n");
  const std::string no_port = dir.file("rc.noport");
  // A valid line, so the file reads without error (no -2) and the failure comes only when a key
  // for the segment is wanted.
  write_file(no_port, "CLIENTDEBUG 0\n");
  // Shared because the last row expects it twice, once in the library's line and once in the
  // tool's own.
  const std::string no_port_text = ": it names no line, and so no key for the server's segment";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // Goes into $RK512_RC; empty leaves the variable unset. The row that uses it names no -c.
    std::string rc_env;
    std::string text;
  };
  // The rows go by how far the setup gets: -1 when there is no rc-file, -2 when it does not read,
  // -4 when it reads but leads to no segment. All of them exit 2, so only the text tells them
  // apart.
  const Case cases[] = {
      {"missing rc-file",
       {"fetch", "DB100", "0", "1", "-c", dir.file("none")},
       "",
       "+++ rk512_clinit:rc-File nicht gefunden (code -1)"},
      {"missing rc-file from $RK512_RC",
       {"fetch", "DB100", "0", "1"},
       dir.file("none"),
       "+++ rk512_clinit:rc-File nicht gefunden (code -1)"},
      {"failing rc-file line",
       {"write", "DB100", "0", "1", "-c", bad_key},
       "",
       "+++ rk512_clinit:Fehler bei Auswertung des rc-files (code -2)"},
      {"no segment under the key",
       {"poll", "DB100", "0", "1", "-c", no_segment},
       "",
       "+++ rk512_clinit:keine Verbindung zu shared memory moeglich (code -4): no rk512_server "
       "runs for " +
           no_segment + " (no segment under the key of " + dir.file("key") +
           "); start rk512_server with this rc-file; the packaged service for line NAME reads "
           "/etc/rk512/NAME.rc and is started with systemctl start rk512_server@NAME\n"},
      {"no segment under the key of the packaged service's rc-file",
       {"fetch", "DB100", "0", "1", "-c", service_rc},
       "",
       "(code -4): no rk512_server runs for " + service_rc + " (no segment under the key of " +
           dir.file("key") + "); start it: systemctl start rk512_server@ttyS7\n"},
      {"the key path is not there",
       {"fetch", "DB100", "0", "1", "-c", no_key_file},
       "",
       "(code -4): the key path " + dir.file("absent") + " that " + no_key_file +
           " names cannot be used (No such file or directory)"},
      // The library's line on the missing PORT comes first, then the system's
      // error, then the tool's own line.
      {"neither PORT nor SHMNAME",
       {"fetch", "DB100", "0", "1", "-c", no_port},
       "",
       "        ERROR >>>>>>> rc-file " + no_port + " has no PORT (nor SHMNAME)" + no_port_text +
           "\nRK512-Client get: No such file or directory\nrk512: attaching with " + no_port +
           ": +++ rk512_clinit:keine Verbindung zu shared memory moeglich (code -4): " +
           "rc-file " + no_port + " has no PORT (nor SHMNAME)" + no_port_text + "\n"},
  };
  for (const Case& c : cases) {
    const Outcome o = run_tool(c.args, c.rc_env);
    EXPECT_EQ(o.status, 2) << c.name;
    EXPECT_EQ(o.out, "") << c.name;
    EXPECT_NE(o.err.find(c.text), std::string::npos) << c.name << "\n" << o.err;
  }
  // With --json the failure goes to standard output as one object. Its text lacks the "(code -1)"
  // ending of the plain line, the code being a member of its own.
  const Outcome json = run_tool({"--json", "fetch", "DB100", "0", "1", "-c", dir.file("none")});
  EXPECT_EQ(json.status, 2);
  EXPECT_EQ(json.out,
            "{\"op\": \"fetch\", \"code\": -1, \"text\": \"+++ rk512_clinit:rc-File nicht "
            "gefunden\", \"stat3964\": 0, \"stat512\": 0, \"cause\": null}\n");
}

// A segment the user may not use names its group and how to join it. The
// tool runs as nobody, which root alone can arrange.
TEST(Rk512Tool, ASegmentOfAnotherGroupNamesTheGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "running the tool as another user needs root";
  // Both lookups return storage owned by the C library, which another lookup of the same kind may
  // overwrite. The names and ids are still read further down.
  const passwd* nobody = getpwnam("nobody");
  const group* other = getgrgid(1);
  if (nobody == nullptr || other == nullptr || nobody->pw_gid == 1)
    GTEST_SKIP() << "needs the user nobody and a group 1 it is not in";
  // Supplies a segment with its key file, without a server process. The refusal comes from the
  // segment's permissions, so nothing has to serve it.
  PrivateSegment segment;
  // The key file and the rc-file readable by nobody; the segment 0660, of group 1.
  const std::string key_dir = segment.key_path().substr(0, segment.key_path().rfind('/'));
  // nobody needs the search right on the directory to reach the files in it. Without these rights
  // the run would fail earlier, on the rc-file or the key path, and not on the segment.
  ASSERT_EQ(chmod(key_dir.c_str(), 0755), 0);
  ASSERT_EQ(chmod(segment.key_path().c_str(), 0644), 0);
  shmid_ds ds{};
  // IPC_SET writes owner, group and mode together, so the present values are read first and only
  // the group and the mode are changed.
  ASSERT_EQ(shmctl(segment.id(), IPC_STAT, &ds), 0);
  ds.shm_perm.gid = 1;
  // Owner and group may read and write, others nothing. The tool runs as neither, so the attach is
  // refused.
  ds.shm_perm.mode = 0660;
  ASSERT_EQ(shmctl(segment.id(), IPC_SET, &ds), 0);
  const std::string rc = segment.write_rc();
  ASSERT_EQ(chmod(rc.c_str(), 0644), 0);

  const Outcome o = run_tool({"fetch", "DB100", "0", "1", "-c", rc}, "", nobody->pw_uid);
  EXPECT_EQ(o.status, 2) << o.err;
  const std::string group_name = other->gr_name;
  EXPECT_NE(o.err.find("(code -4): you may not use the segment of " + segment.key_path() +
                       ": it belongs to group " + group_name +
                       ", which you are not in: sudo usermod -a -G " + group_name +
                       " nobody, "
                       "then log in again\n"),
            std::string::npos)
      << o.err;
}

// A device, a pipe or a file far too large is refused as a broken rc-file,
// by name, by the transfers and by status alike, where the tool once read
// /dev/zero for ever, deaf to the stop signals.
TEST(Rk512Tool, RefusesAnRcFileThatIsNoFileOfText) {
  TempDir dir;
  const std::string fifo = dir.file("fifo");
  // No one opens this pipe for writing, so a plain open for reading would block. The tool has to
  // look at the kind of file first.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string large = dir.file("large");
  // 1048577 characters, one more than the 1048576 the message names, so the row sits right at the
  // limit.
  write_file(large, std::string(1024 * 1024 + 1, '#'));
  struct Case {
    std::vector<std::string> args;
    std::string text;
  };
  const Case cases[] = {
      {{"fetch", "DB100", "0", "1", "-c", "/dev/zero"},
       "rc-file /dev/zero is not a regular file (a character device)"},
      {{"status", "-c", "/dev/zero"},
       "rc-file /dev/zero is not a regular file (a character device)"},
      {{"write", "DB100", "0", "1", "-c", fifo}, "rc-file " + fifo + " is not a regular file"},
      {{"status", "-c", large}, "rc-file " + large + " is larger than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    std::string row;
    for (const auto& a : c.args) row += a + " ";
    // Uses ToolRun directly to wait 10 s instead of run_tool's 30, as the failure looked for here
    // is a tool that does not end.
    ToolRun run(c.args);
    EXPECT_EQ(run.wait(10000), 2) << row;
    EXPECT_EQ(run.out(), "") << row;
    EXPECT_NE(run.err().find(c.text), std::string::npos) << row << "\n" << run.err();
    EXPECT_NE(run.err().find("(code -2)"), std::string::npos) << row << "\n" << run.err();
  }
}

// ---- against the server --------------------------------------------------------

TEST(Rk512Tool, NoFreeJobBlockIsASetupFailure) {
  ServerProcess::Options options;
  // A server with no block to hand out. The rc-file and the segment are in order, so the setup
  // gets past codes -1 to -4 and fails at the job block with -6.
  options.args = {"--simulate", "--max-blocks", "0"};
  ServerProcess server(options);
  ASSERT_TRUE(server.ready()) << server.log();
  const Outcome o = run_tool({"fetch", "DB100", "0", "1", "-c", server.rc_file()});
  EXPECT_EQ(o.status, 2);
  EXPECT_NE(o.err.find("+++ rk512_clinit: kein freier Auftragsblock (code -6)"), std::string::npos)
      << o.err;
}

TEST(Rk512Tool, WriteThenFetchRoundTripsInEveryForm) {
  ServerProcess server;
  ASSERT_TRUE(server.ready()) << server.log();
  const std::string rc = server.rc_file();
  // Mixes the notations on purpose: 0x1234 is 4660, and -1 is stored as the 16-bit word 65535. The
  // fetches below read these words back in the other forms.
  const Outcome w = run_tool({"write", "DB100", "0", "1", "2", "0x1234", "-1", "-c", rc});
  ASSERT_EQ(w.status, 0) << w.err;
  EXPECT_EQ(w.out, "");
  // Options ahead of the command and a lower-case area are accepted; the report shows the area in
  // capitals and 0xbeef as 48879. Without --json, as above, a write that succeeds prints nothing.
  const Outcome wx = run_tool({"--prio", "--json", "-c", rc, "write", "dx100", "3", "0xbeef"});
  ASSERT_EQ(wx.status, 0) << wx.err;
  EXPECT_EQ(wx.out, "{\"op\": \"write\", \"area\": \"DX100\", \"dw\": 3, \"words\": [48879]}\n");

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string rc_env;
    std::string out;
  };
  // DB100 holds 1, 2, 4660 and 65535 from word 0; word 4 was not written and reads 0. Signed
  // output turns 65535 into 65535 - 65536 = -1 and leaves 4660 alone. In DX100 only word 3 was
  // written, so a 0 at word 2, where DB100 has 4660, shows that the two areas do not share
  // storage.
  const Case cases[] = {
      {"unsigned decimal", {"fetch", "DB100", "0", "5", "-c", rc}, "", "1 2 4660 65535 0\n"},
      {"hex", {"fetch", "DB100", "0", "4", "--hex", "-c", rc}, "", "0x0001 0x0002 0x1234 0xFFFF\n"},
      {"signed", {"-c", rc, "--signed", "fetch", "DB100", "2", "2"}, "", "4660 -1\n"},
      {"json",
       {"fetch", "DB100", "0", "4", "--json", "-c", rc},
       "",
       "{\"op\": \"fetch\", \"area\": \"DB100\", \"dw\": 0, \"words\": [1, 2, 4660, 65535]}\n"},
      {"signed json",
       {"fetch", "DB100", "3", "1", "--json", "--signed", "-c", rc},
       "",
       "{\"op\": \"fetch\", \"area\": \"DB100\", \"dw\": 3, \"words\": [-1]}\n"},
      {"rc-file from $RK512_RC, priority, inline values",
       {"fetch", "DB100", "1", "2", "--prio", "--timeout=5", "--cpu=3", "--flag=10.2"},
       rc,
       "2 4660\n"},
      {"DX apart from DB", {"fetch", "DX100", "2", "2", "-c", rc}, "", "0 48879\n"},
  };
  for (const Case& c : cases) {
    const Outcome o = run_tool(c.args, c.rc_env);
    EXPECT_EQ(o.status, 0) << c.name << "\n" << o.err;
    EXPECT_EQ(o.out, c.out) << c.name;
  }
  // Asked after all the runs, so a single run that left its block behind is enough to fail here.
  EXPECT_TRUE(no_block_owned(server));
}

TEST(Rk512Tool, PollPrintsOneLinePerDataSetUpToCount) {
  ServerProcess server;
  ASSERT_TRUE(server.ready()) << server.log();
  const std::string rc = server.rc_file();
  // Sets words 10 and 11 and leaves word 12 at 0, hence "5 6 0" for three words from 10, and the
  // single 6 for one word from 11.
  ASSERT_EQ(run_tool({"write", "DB7", "10", "5", "6", "-c", rc}).status, 0);
  const Outcome text =
      run_tool({"poll", "DB7", "10", "3", "--raster", "20", "--count", "3", "-c", rc});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, "5 6 0\n5 6 0\n5 6 0\n");
  const Outcome json =
      run_tool({"poll", "DB7", "11", "1", "--raster=20", "--count=2", "--json", "-c", rc});
  EXPECT_EQ(json.status, 0) << json.err;
  const std::string set = "{\"op\": \"poll\", \"area\": \"DB7\", \"dw\": 11, \"words\": [6]}\n";
  EXPECT_EQ(json.out, set + set);
  EXPECT_TRUE(no_block_owned(server));
}

// Each class of failure, with the library's text on standard error (UTF-8)
// and, with --json, as the object on standard output.
TEST(Rk512Tool, RefusalsAndLineErrorsExitByClass) {
  ServerProcess::Options options;
  // The simulated controller then has only data blocks 100 to 110. DB200, DB111 (one past the end)
  // and DX100 (the range covers no DX block) are the missing ones below.
  options.args = {"--simulate", "--sim-blocks", "D100-110"};
  ServerProcess server(options);
  ASSERT_TRUE(server.ready()) << server.log();
  const std::string rc = server.rc_file();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // The two escapes are the UTF-8 bytes of the umlaut. The second one ends where it should only
  // because the "s" after it is no hexadecimal digit. Each row adds its own code to the open
  // bracket.
  const std::string no_db = " RK512 : DB/DX nicht vorhanden/unzul\xC3\xA4ssig (code ";
  const std::string no_db_cause =
      ", stat3964 0, stat512 20): data block does not exist in the controller, or is not allowed\n";
  // Status 6 rows are refused for their arguments and carry no stat values; status 3 rows come
  // back from the request with stat512 set. The negative code of a failed request tells the kind
  // of job: -1 fetch, -2 write, -3 poll. In "past the block end" 255 + 1794 is 2049, though each
  // number passes by itself. Block 300 passes the argument check but does not fit into one byte.
  const Case cases[] = {
      {"data block 1",
       {"fetch", "DB1", "0", "4"},
       6,
       "rk512: fetch DB1 0 4: dbnr falsch (code -5)\n"},
      {"word 256", {"write", "DB100", "256", "1"}, 6, "dwnr ausser Bereich (code -6)"},
      {"past the block end",
       {"fetch", "DB100", "255", "1794"},
       6,
       "dwnr + dwanz ueberschreiten max. DB-Laenge (code -8)"},
      {"coupling bit 9",
       {"fetch", "DB100", "0", "1", "--flag", "10.9"},
       6,
       "kmbit falsch (code -9)"},
      {"CPU 16", {"poll", "DB100", "0", "1", "--cpu", "16"}, 6, "cpu-nr falsch (code -10)"},
      {"fetch of a missing block",
       {"fetch", "DB200", "0", "1"},
       3,
       "Fetch mit Fehler beendet (*)" + no_db + "-1" + no_db_cause},
      {"write into a missing block",
       {"write", "DX100", "0", "1"},
       3,
       "Write mit Fehler beendet (*)" + no_db + "-2" + no_db_cause},
      {"poll of a missing block",
       {"poll", "DB111", "0", "1"},
       3,
       "Poll-Daten fehlerhaft    (*)" + no_db + "-3" + no_db_cause},
      // Refused as the line refuses it: one byte carries the block number.
      {"a block the line cannot carry",
       {"fetch", "DB300", "0", "1"},
       3,
       "(code -1, stat3964 0, stat512 12): request refused: a data type, block number (at most "
       "255 on the line)"},
  };
  for (const Case& c : cases) {
    // The table is const, so the rc-file is added to a copy.
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-c", rc});
    const Outcome o = run_tool(args);
    EXPECT_EQ(o.status, c.status) << c.name;
    EXPECT_EQ(o.out, "") << c.name;
    EXPECT_NE(o.err.find(c.err), std::string::npos) << c.name << "\n" << o.err;
  }
  // The same two classes as JSON: a refused argument has both stat values 0 and a null cause,
  // while the missing block further down brings stat512 20 and its explanation.
  const Outcome json = run_tool({"fetch", "DB1", "0", "4", "--json", "-c", rc});
  EXPECT_EQ(json.status, 6);
  EXPECT_EQ(json.out,
            "{\"op\": \"fetch\", \"code\": -5, \"text\": \"dbnr falsch\", \"stat3964\": 0, "
            "\"stat512\": 0, \"cause\": null}\n");
  const Outcome line = run_tool({"fetch", "DB200", "0", "1", "--json", "-c", rc});
  EXPECT_EQ(line.status, 3);
  EXPECT_EQ(line.out,
            "{\"op\": \"fetch\", \"code\": -1, \"text\": \"Fetch mit Fehler beendet (*) RK512 : "
            "DB/DX nicht vorhanden/unzul\xC3\xA4ssig\", \"stat3964\": 0, \"stat512\": 20, "
            "\"cause\": \"data block does not exist in the controller, or is not allowed\"}\n");
  EXPECT_TRUE(no_block_owned(server));
}

// A job that outlasts --timeout ends with -99 and status 4, and is removed
// from the server although it still runs there.
TEST(Rk512Tool, TimeoutExitsFourAndReleasesTheRunningJob) {
  ServerProcess::Options options;
  // Each job takes 3 s in the server, well past the --timeout of 1 s used below.
  options.args = {"--simulate", "--sim-delay-ms", "3000"};
  ServerProcess server(options);
  ASSERT_TRUE(server.ready()) << server.log();
  for (const char* command : {"fetch", "write"}) {
    const auto start = std::chrono::steady_clock::now();
    const Outcome o =
        run_tool({command, "DB100", "0", "1", "--timeout", "1", "-c", server.rc_file()});
    EXPECT_EQ(o.status, 4) << command;
    EXPECT_NE(o.err.find("timeout bei Client-Server-Kommunikation (code -99)"), std::string::npos)
        << command << "\n"
        << o.err;
    // Below the 3 s of the job, so the tool cannot have waited for the job's end, with 1.8 s to
    // spare over its own timeout.
    EXPECT_LT(ms_since(start), 2800) << command;  // not the server's 3 s
  }
  EXPECT_TRUE(no_block_owned(server)) << server.log();
}

TEST(Rk512Tool, ServerShutdownMidPollExitsFive) {
  ServerProcess server;
  ASSERT_TRUE(server.ready()) << server.log();
  ToolRun run({"poll", "DB100", "0", "2", "--raster", "20", "-c", server.rc_file()});
  // A first line proves that the poll is running. Without this wait the server might stop before
  // the tool has attached, and that would be a setup failure instead.
  ASSERT_TRUE(run.read_lines(1));
  server.stop();
  EXPECT_EQ(run.wait(), 5);
  EXPECT_NE(run.err().find("server shutdown (code -100)"), std::string::npos) << run.err();
}

// A stop signal mid-poll: the tool removes its block itself (the server logs a
// removal, not the reclaim of a dead client's block) and then ends by the
// signal. A reader that goes away (SIGPIPE) counts the same.
TEST(Rk512Tool, StopSignalMidPollReleasesTheBlock) {
  ServerProcess server;
  ASSERT_TRUE(server.ready()) << server.log();
  struct Case {
    const char* name;
    int signal_number;  // 0: close the reading end of standard output
    // What wait() returns for a death by signal, 128 plus its number: 143 for SIGTERM, 130 for
    // SIGINT, 141 for SIGPIPE on Linux.
    int status;
  };
  const Case cases[] = {
      {"SIGTERM", SIGTERM, 128 + SIGTERM},
      {"SIGINT", SIGINT, 128 + SIGINT},
      {"reader gone", 0, 128 + SIGPIPE},
  };
  for (const Case& c : cases) {
    ToolRun run({"poll", "DB100", "0", "4", "--raster", "20", "-c", server.rc_file()});
    // Two data sets show that the block is allocated and the poll under way, so there is something
    // to give back when the signal arrives.
    ASSERT_TRUE(run.read_lines(2)) << c.name << "\n" << run.err();
    // The test holds the only reading end, as the child closed its copy. Once it is closed, the
    // tool's next line of output brings the SIGPIPE.
    if (c.signal_number != 0)
      kill(run.pid(), c.signal_number);
    else
      run.close_output();
    // After close_output the reading step returns at once, and only the wait for the exit remains.
    EXPECT_EQ(run.wait(), c.status) << c.name << "\n" << run.err();
    EXPECT_TRUE(no_block_owned(server)) << c.name;
    // The server writes its log lines a little after the event.
    const std::regex removed("removed block [0-9]+ of pid " + std::to_string(run.pid()) + "\n");
    // The pattern ends with a newline after the pid, so that the line of pid 1234 is not taken for
    // that of pid 123.
    EXPECT_TRUE(
        rk512::test::wait_until([&] { return std::regex_search(server.log(), removed); }, 2000))
        << c.name << "\n"
        << server.log();
  }
  // Looks through the whole log after the last row, so it covers all three ways of stopping.
  EXPECT_EQ(server.log().find("reclaimed"), std::string::npos) << server.log();
}

// ---- status --------------------------------------------------------------------

// Reads until text has come, or the output ends.
bool read_until(ToolRun& run, const std::string& text) {
  // Asks for one line more in each round. Lines that are already there are answered at once, so
  // the loop catches up and then waits for new output. The 20 s limit of read_lines holds for each
  // wait, not for the whole search. After a failed read the text is looked for once more, since it
  // may stand in a last line without a newline.
  for (int lines = 1;; ++lines) {
    if (run.out().find(text) != std::string::npos) return true;
    if (!run.read_lines(lines)) return run.out().find(text) != std::string::npos;
  }
}

TEST(Rk512Status, ShowsTheServerItsCountersAndItsBlocks) {
  ServerProcess::Options options;
  options.args = {"--simulate", "--sim-blocks", "D100-110"};
  // Taken before the server starts, so that its start time has to lie between this and the clock
  // after the first look.
  const long before = static_cast<long>(std::time(nullptr));
  ServerProcess server(options);
  ASSERT_TRUE(server.ready()) << server.log();
  const std::string rc = server.rc_file();

  const Outcome fresh = run_tool({"status", "--json", "-c", rc});
  EXPECT_EQ(fresh.status, 0) << fresh.err;
  Json v = parsed(fresh);
  EXPECT_EQ(v["state"].get<std::string>(), "running");
  EXPECT_EQ(keys(v), (std::vector<std::string>{"state", "key_path", "segment", "server_pid",
                                               "status", "link_pid", "blocks"}));
  EXPECT_EQ(keys(v["status"]),
            (std::vector<std::string>{"version", "started", "controller", "line", "done", "failed",
                                      "line_events", "poll_jitter_us", "busy_us", "last_error",
                                      "host_blocks_held", "host_refused_request", "host_blocks"}));
  EXPECT_EQ(v["server_pid"].get<long>(), server.pid());
  EXPECT_EQ(v["key_path"].get<std::string>(), server.key_path());
  EXPECT_GE(v["segment"]["attached"].get<long>(), 1);
  // Points into v, so it is good only until v is given a new value.
  Json* status = &v["status"];
  EXPECT_EQ((*status)["version"].get<std::string>(), RK512_VERSION);
  EXPECT_EQ((*status)["controller"].get<std::string>(), "simulation");
  EXPECT_GE((*status)["started"].get<long>(), before);
  EXPECT_LE((*status)["started"].get<long>(), static_cast<long>(std::time(nullptr)));
  // The simulation has no line: its fields are null, not 0.
  for (const char* name : {"state", "down_since", "reopen_attempts"})
    EXPECT_TRUE((*status)["line"].contains(name) && (*status)["line"][name].is_null()) << name;
  // contains() comes first because operator[] on a Json that is not const adds a missing member as
  // null, and is_null() alone would then accept a field that was not printed.
  for (const char* name :
       {"retries", "naks", "bcc_errors", "late_reactions_dropped", "own_telegrams_answered"})
    EXPECT_TRUE((*status)["line_events"].contains(name) && (*status)["line_events"][name].is_null())
        << name;
  for (const char* name : {"fetch", "write", "poll_reads"})
    EXPECT_EQ((*status)["done"][name].get<long>(), 0) << name;
  EXPECT_EQ(v["link_pid"].get<long>(), 0);
  EXPECT_TRUE(v["blocks"].empty());
  EXPECT_EQ((*status)["busy_us"].get<long>(), 0);
  EXPECT_TRUE((*status)["last_error"].is_null());

  // The counts checked below rest on exactly these jobs: one write, one fetch, one fetch refused
  // by the controller, and a poll that goes on. A job added here changes them.
  ASSERT_EQ(run_tool({"write", "DB100", "2", "7", "8", "9", "-c", rc}).status, 0);
  ASSERT_EQ(run_tool({"fetch", "DB100", "0", "4", "-c", rc}).status, 0);
  ASSERT_EQ(run_tool({"fetch", "DB200", "0", "1", "-c", rc}).status, 3);  // no DB200
  ToolRun poll({"poll", "DB100", "2", "3", "--raster", "20", "-c", rc});
  // Two printed sets mean at least two reads by the server, the lower bound used for poll_reads
  // below.
  ASSERT_TRUE(poll.read_lines(2)) << poll.err();

  const Outcome busy = run_tool({"--json", "status", "-c", rc});
  EXPECT_EQ(busy.status, 0) << busy.err;
  v = parsed(busy);
  // v has been replaced, so the pointer has to be taken afresh.
  status = &v["status"];
  // One, not two: the fetch of DB200 counts under failed, as controller, and not as done.
  EXPECT_EQ((*status)["done"]["fetch"].get<long>(), 1);
  EXPECT_EQ((*status)["done"]["write"].get<long>(), 1);
  EXPECT_GE((*status)["done"]["poll_reads"].get<long>(), 2);
  EXPECT_EQ((*status)["failed"]["controller"].get<long>(), 1);
  for (const char* name : {"refused", "line_timeout", "line_error"})
    EXPECT_EQ((*status)["failed"][name].get<long>(), 0) << name;
  // The fetch of DB200 is the last error, with its cause.
  Json& last_error = (*status)["last_error"];
  EXPECT_EQ(last_error["kind"].get<std::string>(), "fetch");
  EXPECT_EQ(last_error["stat3964"].get<long>(), 0);
  EXPECT_EQ(last_error["stat512"].get<long>(), 20);
  EXPECT_EQ(last_error["cause"].get<std::string>(),
            "data block does not exist in the controller, or is not allowed");
  EXPECT_GE(last_error["time"].get<long>(), before);
  EXPECT_GE((*status)["busy_us"].get<long>(), 0);
  // The simulation has no port: no latency timer.
  EXPECT_TRUE((*status)["line"].contains("latency_timer_ms")) << busy.out;
  EXPECT_TRUE((*status)["line"]["latency_timer_ms"].is_null()) << busy.out;
  // Only the relations between the values are checked, as the times depend on the machine.
  Json& jitter = (*status)["poll_jitter_us"];
  EXPECT_LE(jitter["last"].get<long>(), jitter["max"].get<long>());
  EXPECT_LE(jitter["mean"].get<long>(), jitter["max"].get<long>());
  // Just the poll's block: the finished runs have returned theirs, and status itself takes none.
  ASSERT_EQ(v["blocks"].size(), 1u) << busy.out;
  Json& block = v["blocks"][0];
  EXPECT_EQ(block["owner_pid"].get<long>(), poll.pid());
  EXPECT_TRUE(block["owner_alive"].get<bool>());
  EXPECT_EQ(block["request"].get<std::string>(), "poll");
  EXPECT_EQ(block["auftr_art"].get<long>(), 3);
  EXPECT_EQ(block["area"].get<std::string>(), "DB100");
  EXPECT_EQ(block["dw"].get<long>(), 2);
  EXPECT_EQ(block["count"].get<long>(), 3);
  EXPECT_EQ(block["raster_ms"].get<long>(), 20);
  // Three words of two bytes each need at least 6 bytes.
  EXPECT_GE(block["buffer_size"].get<long>(), 6);
  // The poll goes on while status looks, so the block may show a finished data set (3) or a read
  // still under way (0). Either is right, but the text has to fit the code.
  const long code = block["result"]["code"].get<long>();
  EXPECT_TRUE(code == 0 || code == 3) << busy.out;
  EXPECT_EQ(block["result"]["text"].get<std::string>(),
            code == 3 ? "Poll-Daten ohne Fehler gelesen" : "Auftrag laeuft noch");
  EXPECT_TRUE(block["result"]["cause"].is_null());

  const Outcome text = run_tool({"status", "-c", rc});
  EXPECT_EQ(text.status, 0) << text.err;
  // The values are wrapped as std::string because a braced list in a for loop needs one type
  // throughout. The fields that are null in JSON appear as "-". The line of done jobs stops before
  // the number of poll reads, which is still climbing.
  for (const std::string& line :
       {"server      pid " + std::to_string(server.pid()) + ", running; segment ",
        std::string("version     " RK512_VERSION "\n"), std::string("controller  simulation\n"),
        std::string("line        -\nlatency     -\n"),
        std::string("done        fetch 1, write 1, poll reads "),
        std::string("failed      refused 0, controller 1, line timeout 0, line error 0\n"),
        std::string("\nrates       since the start"),
        std::string(", fetch, stat3964 0, stat512 20: data block does not exist in the "
                    "controller, or is not allowed\n"),
        std::string("line events retries -, NAKs -,"), std::string("blocks      1 handed out\n")})
    EXPECT_NE(text.out.find(line), std::string::npos) << line << "\n" << text.out;
  // Finds the table row by the poll's pid and leaves open the block number and the two numbers at
  // its end, which this test cannot foresee.
  EXPECT_TRUE(
      std::regex_search(text.out, std::regex("\n +[0-9]+  " + std::to_string(poll.pid()) +
                                             " alive +poll 20 ms +DB100 2 3 +[0-9]+\\+[0-9]+ ")))
      << text.out;

  // The poll was started without --count, so it has to be stopped.
  kill(poll.pid(), SIGTERM);
  EXPECT_EQ(poll.wait(), 128 + SIGTERM);
}

// A server with a host block: rk512 status shows it, and a client's write
// to it reaches the block's counter (the server copies the counters at
// every turn of its loop, at least once a second).
TEST(Rk512Status, ShowsTheServersHostBlocks) {
  ServerProcess::Options options;
  options.args = {"--simulate", "--host-blocks", "D200"};
  ServerProcess server(options);
  ASSERT_TRUE(server.ready()) << server.log();
  const std::string rc = server.rc_file();
  ASSERT_EQ(run_tool({"write", "DB200", "0", "5", "6", "-c", rc}).status, 0);
  Json v;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Looks at least once. The last report stays in v, so if the counter has not moved by the
  // deadline, the checks below fail and show that report.
  do {
    const Outcome out = run_tool({"status", "--json", "-c", rc});
    ASSERT_EQ(out.status, 0) << out.err;
    v = parsed(out);
    // Before the server's first copy the member may be something other than an array, so its kind
    // is checked before it is indexed.
    if (v["status"]["host_blocks"].is_array() &&
        v["status"]["host_blocks"][0]["client_writes"] == 1)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  const Json& status = v["status"];
  EXPECT_EQ(status["host_blocks_held"], 1) << v.dump();
  ASSERT_EQ(status["host_blocks"].size(), 1u) << v.dump();
  EXPECT_EQ(status["host_blocks"][0]["area"], "DB200");
  EXPECT_EQ(status["host_blocks"][0]["client_writes"], 1) << v.dump();
  EXPECT_EQ(status["host_blocks"][0]["sends"], 0);
  EXPECT_TRUE(status["host_blocks"][0]["last_telegram"].is_null());
  const Outcome text = run_tool({"status", "-c", rc});
  EXPECT_NE(text.out.find("\nhost blocks 1, request errors (0x0C) 0\n  DB200   SEND 0, FETCH 0, "),
            std::string::npos)
      << text.out;
}

// --prometheus against the server: the counters in the text format, by its
// rules, labelled with the rc-file's PORT (else the key path); with no server
// running, rk512_up 0 alone and exit status 5.
TEST(Rk512Status, PrometheusTextOfTheCounters) {
  ServerProcess::Options options;
  options.args = {"--simulate", "--sim-blocks", "D100"};
  // With a PORT line in the rc-file the samples are labelled with the port's name. The second half
  // of the test drops the line to see the label fall back to the key path.
  options.rc_extra = "PORT /dev/ttyS9\n";
  ServerProcess server(options);
  ASSERT_TRUE(server.ready()) << server.log();
  const std::string rc = server.rc_file();
  ASSERT_EQ(run_tool({"fetch", "DB100", "0", "4", "-c", rc}).status, 0);
  // Only block 100 exists, so this gives the one failure counted under the cause controller.
  ASSERT_EQ(run_tool({"fetch", "DB101", "0", "1", "-c", rc}).status, 3);
  const Outcome o = run_tool({"status", "--prometheus", "-c", rc});
  EXPECT_EQ(o.status, 0) << o.err;
  // The faults come back as text, and an empty string means that none were found.
  EXPECT_EQ(prometheus_faults(o.out, "/dev/ttyS9"), "") << o.out;
  // The last sample ends before its value, as the busy time differs from run to run.
  for (const char* sample :
       {"rk512_up{line=\"/dev/ttyS9\"} 1\n",
        "rk512_jobs_done_total{line=\"/dev/ttyS9\",kind=\"fetch\"} 1\n",
        "rk512_jobs_failed_total{line=\"/dev/ttyS9\",cause=\"controller\"} 1\n",
        "rk512_server_info{line=\"/dev/ttyS9\",version=\"" RK512_VERSION
        "\",controller=\"simulation\"} 1\n",
        "rk512_controller_busy_seconds_total{line=\"/dev/ttyS9\"} "})
    EXPECT_NE(o.out.find(sample), std::string::npos) << sample << "\n" << o.out;

  ASSERT_EQ(server.stop(), 0);
  // Rewritten only after the server has stopped. It names the same key path but no PORT, so the
  // lookup still leads to this server's key while the label changes.
  write_file(rc, "SHMNAME " + server.key_path() + "\n");
  const Outcome none = run_tool({"status", "--prometheus", "-c", rc});
  EXPECT_EQ(none.status, 5) << none.err;
  EXPECT_EQ(prometheus_faults(none.out, server.key_path()), "") << none.out;
  EXPECT_NE(none.out.find("rk512_up{line=\"" + server.key_path() + "\"} 0\n"), std::string::npos)
      << none.out;
  EXPECT_EQ(none.out.find("rk512_jobs"), std::string::npos) << none.out;
}

// A server that shuts down, one that was killed and left its segment, and
// one that has stopped: each is no server running (status 5), said apart.
TEST(Rk512Status, AServerGoingOrGoneIsNoServer) {
  enum class End { kShuttingDown, kKilled, kStopped };
  struct Row {
    const char* name;
    End end;
    const char* state;
    std::string text;
  };
  // The JSON state is "gone" both for the killed server and for the stopped one. They are told
  // apart by the text, and by the segment member, which is null only when nothing is left under
  // the key.
  const Row rows[] = {
      {"shutting down", End::kShuttingDown, "shutting_down", ", shutting down; segment "},
      {"killed", End::kKilled, "gone", ", gone: its segment is left behind; segment "},
      {"stopped", End::kStopped, "gone", "server      gone: no segment under the key of "},
  };
  for (const Row& row : rows) {
    // A new server for each row, because each ending uses one up.
    ServerProcess server;
    ASSERT_TRUE(server.ready()) << row.name << "\n" << server.log();
    const pid_t pid = server.pid();
    unsigned char* held = nullptr;  // the shutdown waits for this detach
    switch (row.end) {
      case End::kShuttingDown:
        // This attachment keeps the server in the middle of its shutdown for as long as both looks
        // at it take.
        held = server.attach();
        ASSERT_NE(held, nullptr) << row.name;
        kill(pid, SIGTERM);
        // The signal takes effect some time after kill() returns. Without this wait the tool could
        // still find the server running.
        ASSERT_TRUE(wait_until(
            [&] { return shm::SegmentView(held).server_stat().load() == shm::kShutdown; }, 5000))
            << row.name;
        break;
      case End::kKilled:
        kill(pid, SIGKILL);  // a zombie until the fixture reaps it: no longer alive
        break;
      case End::kStopped:
        ASSERT_EQ(server.stop(), 0) << row.name;
        break;
    }
    const Outcome json = run_tool({"status", "--json", "-c", server.rc_file()});
    const Outcome text = run_tool({"status", "-c", server.rc_file()});
    // Only after both runs: an earlier detach would let the shutdown finish, and the second look
    // might find no segment at all.
    if (held != nullptr) shmdt(held);
    EXPECT_EQ(json.status, 5) << row.name << "\n" << json.err;
    EXPECT_EQ(text.status, 5) << row.name << "\n" << text.err;
    Json v = parsed(json);
    EXPECT_EQ(v["state"].get<std::string>(), row.state) << row.name;
    EXPECT_EQ(v["segment"].is_null(), row.end == End::kStopped) << row.name;
    // While the segment exists, the pid and the last counters can still be read from it, even with
    // the server dead. Once it has been removed there is nothing to compare.
    if (row.end != End::kStopped) {
      EXPECT_EQ(v["server_pid"].get<long>(), pid) << row.name;
      EXPECT_EQ(v["status"]["controller"].get<std::string>(), "simulation") << row.name;
    }
    EXPECT_NE(text.out.find(row.text), std::string::npos) << row.name << "\n" << text.out;
  }
}

// Against an idle server, which writes nothing by itself: every byte of the
// segment is the same after each form of status.
TEST(Rk512Status, NeverWritesTheSegment) {
  ServerProcess server;
  ASSERT_TRUE(server.ready()) << server.log();
  // Stays attached from the first copy to the second, so both are of the same segment. The system
  // keeps the number of attachments outside the segment's memory, so attaching alone changes no
  // byte compared here.
  unsigned char* base = server.attach();
  ASSERT_NE(base, nullptr);
  std::vector<unsigned char> before(shm::kSegmentSize), after(shm::kSegmentSize);
  shm::copy_from_segment(before.data(), base, before.size());
  const Outcome once = run_tool({"status", "-c", server.rc_file()});
  const Outcome json = run_tool({"status", "--json", "-c", server.rc_file()});
  const Outcome watch =
      run_tool({"status", "--watch", "--interval", "100", "--count", "3", "-c", server.rc_file()});
  shm::copy_from_segment(after.data(), base, after.size());
  shmdt(base);
  EXPECT_EQ(once.status, 0) << once.err;
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(watch.status, 0) << watch.err;
  // An ASSERT, so the test stops at the first byte that differs instead of reporting each one.
  for (std::size_t i = 0; i < before.size(); ++i)
    ASSERT_EQ(before[i], after[i]) << "segment byte " << i << " changed";
  // Three refreshes, a blank line apart (standard output is no terminal).
  const std::regex frame("(^|\n\n)rk512 status at [^\n]+, every 100 ms\nserver      pid ");
  // Counts the frames. Each has to begin at the start of the output or after a blank line, so
  // frames that run into each other would be too few.
  EXPECT_EQ(std::distance(std::sregex_iterator(watch.out.begin(), watch.out.end(), frame),
                          std::sregex_iterator()),
            3)
      << watch.out;
}

// --watch attaches only for each look: the server's shutdown, which waits
// for the detaches, goes ahead at once, and the watch then shows it gone.
TEST(Rk512Status, WatchNeverHoldsUpAShutdownAndShowsTheServerGone) {
  ServerProcess server;
  ASSERT_TRUE(server.ready()) << server.log();
  ToolRun watch({"status", "--watch", "--interval", "100", "-c", server.rc_file()});
  // At least one look has found the server running, so the stop below really happens under a
  // working watch.
  ASSERT_TRUE(read_until(watch, ", running; segment ")) << watch.out() << watch.err();
  EXPECT_EQ(server.stop(), 0);
  EXPECT_EQ(server.log().find("still attached"), std::string::npos) << server.log();
  // Searches everything printed so far. The text cannot stem from the looks before the stop, when
  // the segment was still there.
  EXPECT_TRUE(read_until(watch, "server      gone: no segment under the key of "))
      << watch.out() << watch.err();
  // Without --count the watch goes on after the server is gone, so a signal has to end it.
  kill(watch.pid(), SIGINT);
  EXPECT_EQ(watch.wait(), 128 + SIGINT);
}

TEST(Rk512Status, UsageAndSetUpErrors) {
  TempDir dir;
  const std::string no_key = dir.file("rc.nokey");
  write_file(no_key, "CLIENTDEBUG 0\n");
  const std::string missing_key = dir.file("rc.missing");
  write_file(missing_key, "SHMNAME " + dir.file("absent") + "\n");
  const std::string bad = dir.file("rc.bad");
  write_file(bad, "BOGUS 1\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Status 1 is for the arguments, status 2 for the setup behind them. An interval of 99 is one
  // below the smallest accepted value, 100.
  const Case cases[] = {
      {{"status", "now"}, 1, "unexpected argument 'now'"},
      {{"status", "--hex"}, 1, "--hex is not for status"},
      {{"status", "--timeout", "3"}, 1, "--timeout is not for status"},
      {{"status", "--json", "--watch"}, 1, "not with --watch"},
      {{"status", "--prometheus", "--watch"}, 1, "--prometheus prints the counters once"},
      {{"status", "--prometheus", "--json"}, 1, "--prometheus and --json exclude each other"},
      {{"fetch", "DB100", "0", "1", "--prometheus"}, 1, "--prometheus is for status"},
      {{"status", "--count", "2"}, 1, "are for status with --watch"},
      {{"status", "--interval", "500"}, 1, "are for status with --watch"},
      {{"status", "--watch", "--interval", "99"}, 1, "--interval takes a number from 100"},
      {{"fetch", "DB100", "0", "1", "--watch"}, 1, "--watch and --interval are for status"},
      {{"status", "-c", dir.file("none")}, 2, "+++ rk512_clinit:rc-File nicht gefunden (code -1)"},
      {{"status", "-c", bad}, 2, "Fehler bei Auswertung des rc-files (code -2)"},
      {{"status", "-c", no_key}, 2, "rc-file " + no_key + " has no PORT (nor SHMNAME)"},
      {{"status", "-c", missing_key}, 2, "no key from " + dir.file("absent") + ": "},
  };
  for (const Case& c : cases) {
    std::string row;
    for (const auto& a : c.args) row += a + " ";
    const Outcome o = run_tool(c.args);
    EXPECT_EQ(o.status, c.status) << row << "\n" << o.err;
    // Usage errors share the layout of the other commands, and for the rows with --json the helper
    // also checks the reason on standard output. Setup failures have no such layout, so only their
    // text is looked for.
    if (c.status == 1) {
      expect_usage_error(o, c.err, row);
    } else {
      EXPECT_EQ(o.out, "") << row;
      EXPECT_NE(o.err.find(c.err), std::string::npos) << row << "\n" << o.err;
    }
  }
  // For status the reason the key could not be made stands in cause, next to the library's text,
  // whereas the missing rc-file of a fetch has a null there.
  const Outcome json = run_tool({"status", "--json", "-c", no_key});
  EXPECT_EQ(json.status, 2);
  EXPECT_EQ(json.out,
            "{\"op\": \"status\", \"code\": -4, \"text\": \"+++ rk512_clinit:keine Verbindung zu "
            "shared memory moeglich\", \"stat3964\": 0, \"stat512\": 0, \"cause\": \"rc-file " +
                no_key +
                " has no PORT (nor SHMNAME): it names no line, and so no key for the "
                "server's segment\"}\n");
}

}  // namespace
}  // namespace rk512::test
