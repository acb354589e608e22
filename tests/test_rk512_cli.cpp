// The rk512 command line as the parser reads it: accepted lines and what
// they stand for, and the reason given for each refused one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "cli.h"
#include "rc_choice.h"
#include "test_support.h"

namespace {

using rk512::tool::Command;
using rk512::tool::Invocation;
using rk512::tool::ParseResult;
using rk512::tool::WordFormat;

// Which member means something depends on result: inv is compared only after kRun, and error is
// checked only after kUsageError. The help and version tests read result alone.
struct Parsed {
  ParseResult result;
  Invocation inv;
  std::string error;
};

// Builds an argv as main would get it. The program name is inserted before any pointer is taken,
// because inserting later could move the strings and leave the pointers in argv dangling. The
// arguments are taken by value so that a.data() gives the writable char* that argv needs.
Parsed parse(std::vector<std::string> args) {
  args.insert(args.begin(), "rk512");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  // argv ends with a null pointer, as in main, but argc is args.size() and does not count it.
  argv.push_back(nullptr);
  Parsed p{};
  p.result =
      rk512::tool::parse_command_line(static_cast<int>(args.size()), argv.data(), &p.inv, &p.error);
  return p;
}

// Labels a failed row. The quotes keep an empty argument visible: {"status", "--line", ""} becomes
// 'status' '--line' ''.
std::string row_text(const std::vector<std::string>& args) {
  std::string row;
  for (const auto& a : args) row += "'" + a + "' ";
  return row;
}

// What a line that runs stands for, as one text, so that a row shows every field.
std::string summary(const Invocation& i) {
  // The fields up to interval are printed for each command, even where it does not use them, so a
  // stray change to one shows up. The number before "words" is dwanz, not the size of the words
  // list. For write, the list printed after it therefore checks the parser's count as well.
  std::string s = std::string(rk512::tool::command_name(i.command)) + " " +
                  rk512::tool::area_name(i.dwtyp, i.dbnr) + " " + std::to_string(i.dwnr) + " " +
                  std::to_string(i.dwanz) + " words";
  for (const auto w : i.words) s += " " + std::to_string(w);
  s += " rc=" + i.rc_file + " s=" + std::to_string(i.server_nr) +
       " t=" + std::to_string(i.timeout_s) + " cpu=" + std::to_string(i.cpu_nr) +
       " flag=" + std::to_string(i.kmbyte) + "." + std::to_string(i.kmbit) +
       " raster=" + std::to_string(i.raster_ms) + " count=" + std::to_string(i.count) +
       " interval=" + std::to_string(i.interval_ms);
  // These parts appear only when set and in this fixed order, whatever the order on the command
  // line. A row without them thus also checks that the option stayed off.
  if (!i.line.empty()) s += " line=" + i.line;
  if (i.verbose) s += " verbose";
  if (i.prio) s += " prio";
  if (i.json) s += " json";
  if (i.prometheus) s += " prometheus";
  if (i.watch) s += " watch";
  if (i.format == WordFormat::kHex) s += " hex";
  if (i.format == WordFormat::kSigned) s += " signed";
  return s;
}

// What the parser must fill in when no option is given. The text stops before count and interval,
// which each row adds itself. A row that changes one of these fields, such as --raster=20, has to
// spell out the whole text.
const std::string kDefaults = " rc= s=0 t=10 cpu=15 flag=255.15 raster=1000";

TEST(Rk512Cli, AcceptedLinesAndWhatTheyStandFor) {
  struct Row {
    std::vector<std::string> args;
    std::string expected;
  };
  // Words end up as 16-bit values: -1 becomes 65536 - 1 = 65535, -32768 becomes 32768, 0x1234 is
  // 4660, and 010 is 10 rather than the octal 8. A status line has no area argument, so its
  // address shows as DB0 0 0. count=0 stands for no --count, which cannot be confused with a typed
  // value because --count=0 is refused.
  const Row rows[] = {
      {{"fetch", "DB100", "0", "4"},
       "fetch DB100 0 4 words" + kDefaults + " count=0 interval=1000"},
      {{"fetch", "dx7", "255", "2048"},
       "fetch DX7 255 2048 words" + kDefaults + " count=0 interval=1000"},
      // Options anywhere, in both forms; the last of a repeated one wins.
      {{"-c", "/a.rc", "fetch", "--timeout", "3", "DB1", "--cpu=2", "0", "1", "-s", "9", "--flag",
        "10.3", "--prio", "--signed", "-c", "/b.rc"},
       "fetch DB1 0 1 words rc=/b.rc s=9 t=3 cpu=2 flag=10.3 raster=1000 count=0 "
       "interval=1000 prio signed"},
      {{"--json", "fetch", "DB1", "0", "1"},
       "fetch DB1 0 1 words" + kDefaults + " count=0 interval=1000 json"},
      {{"fetch", "DB1", "0", "1", "--hex"},
       "fetch DB1 0 1 words" + kDefaults + " count=0 interval=1000 hex"},
      // Words: decimal, negative as two's complement, hexadecimal, 0-led decimal.
      {{"write", "DB2", "5", "0", "65535", "-1", "-32768", "0x1234", "0XbeeF", "010"},
       "write DB2 5 7 words 0 65535 65535 32768 4660 48879 10" + kDefaults +
           " count=0 interval=1000"},
      // -- ends the options: what follows is an argument.
      {{"write", "DB2", "0", "--", "7"},
       "write DB2 0 1 words 7" + kDefaults + " count=0 interval=1000"},
      {{"--json", "--", "write", "DB2", "0", "-1"},
       "write DB2 0 1 words 65535" + kDefaults + " count=0 interval=1000 json"},
      {{"poll", "DB3", "1", "2", "--raster=20", "--count", "5"},
       "poll DB3 1 2 words rc= s=0 t=10 cpu=15 flag=255.15 raster=20 count=5 "
       "interval=1000"},
      {{"status"}, "status DB0 0 0 words" + kDefaults + " count=0 interval=1000"},
      {{"--watch", "status", "--interval", "100", "--count=3"},
       "status DB0 0 0 words" + kDefaults + " count=3 interval=100 watch"},
      {{"status", "--line", "north", "--verbose"},
       "status DB0 0 0 words" + kDefaults + " count=0 interval=1000 line=north verbose"},
      {{"status", "--prometheus"},
       "status DB0 0 0 words" + kDefaults + " count=0 interval=1000 prometheus"},
  };
  for (const Row& row : rows) {
    const Parsed p = parse(row.args);
    // A line that was refused has no fields worth comparing, so this ends the test at once and
    // prints the parser's reason. A wrong summary below lets the other rows run on.
    ASSERT_EQ(p.result, ParseResult::kRun) << row_text(row.args) << p.error;
    EXPECT_EQ(summary(p.inv), row.expected) << row_text(row.args);
  }
}

// Between help and version the first on the line decides, as the row with --version before --help
// shows.
TEST(Rk512Cli, HelpAndVersionWinOverTheRestOfTheLine) {
  EXPECT_EQ(parse({"--help"}).result, ParseResult::kHelp);
  EXPECT_EQ(parse({"status", "-h"}).result, ParseResult::kHelp);
  // Both neighbours would be errors on their own: an unknown option before --help and a -c without
  // its value after it. Neither may hide the help.
  EXPECT_EQ(parse({"fetch", "--bogus", "--help", "-c"}).result, ParseResult::kHelp);
  EXPECT_EQ(parse({"--version", "--help"}).result, ParseResult::kVersion);
  // --json with --watch is refused for status elsewhere, so the version has to be decided before
  // options are checked against each other.
  EXPECT_EQ(parse({"status", "--version", "--json", "--watch"}).result, ParseResult::kVersion);
}

// The whole reason of each refused line.
TEST(Rk512Cli, RefusedLinesAndTheirReasons) {
  struct Row {
    std::vector<std::string> args;
    std::string error;
  };
  // Many values lie just past a limit: COUNT 2049 after 2048, -s 10 after 9, --timeout 86401 after
  // 86400, --interval 99 before 100. The -1 after --cpu is taken as its value and fails on range,
  // not as an unknown option. An unknown option is reported by name only, without its =3. The
  // texts are compared exactly, so a change of wording in the parser has to be repeated here.
  const Row rows[] = {
      {{}, "no command given"},
      {{"--json"}, "no command given"},
      {{"read", "DB100", "0", "1"}, "unknown command 'read'"},
      {{"fetch", "DB100", "0"}, "fetch needs AREA DW COUNT"},
      {{"write", "DB100", "0"}, "write needs AREA DW WORD..."},
      {{"fetch", "DC100", "0", "1"}, "AREA is DB<n> or DX<n> with n 0 to 65535, not 'DC100'"},
      {{"fetch", "DB100", "x", "1"}, "DW is a word number from 0 to 65535, not 'x'"},
      {{"fetch", "DB100", "0", "2049"}, "COUNT is 1 to 2048, not '2049'"},
      {{"fetch", "DB100", "0", "1", "2"}, "unexpected argument '2'"},
      {{"status", "now"}, "unexpected argument 'now'"},
      {{"write", "DB100", "0", "-0"},
       "a WORD is 0 to 65535, -32768 to -1 or 0x0 to 0xFFFF, not '-0'"},
      {{"fetch", "DB100", "0", "1", "--bogus"}, "unknown option --bogus"},
      {{"fetch", "DB100", "0", "1", "--bogus=3"}, "unknown option --bogus"},
      {{"fetch", "DB100", "0", "1", "-c"}, "-c needs a value"},
      {{"fetch", "DB100", "0", "1", "--timeout"}, "--timeout needs a value"},
      {{"fetch", "DB100", "0", "1", "--count=0"},
       "--count takes a number from 1 to 1000000000, not '0'"},
      {{"fetch", "DB100", "0", "1", "-s", "10"}, "-s takes a number from 0 to 9, not '10'"},
      {{"fetch", "DB100", "0", "1", "--cpu", "-1"}, "--cpu takes a number from 0 to 255, not '-1'"},
      {{"fetch", "DB100", "0", "1", "--timeout", "86401"},
       "--timeout takes a number from 1 to 86400, not '86401'"},
      {{"fetch", "DB100", "0", "1", "--flag", "255"},
       "--flag takes BYTE.BIT, each 0 to 255, not '255'"},
      {{"fetch", "DB100", "0", "1", "--json=1"}, "--json takes no value"},
      {{"fetch", "DB100", "0", "1", "--prio=0"}, "--prio takes no value"},
      {{"fetch", "DB100", "0", "1", "--hex", "--signed"}, "--hex and --signed exclude each other"},
      {{"fetch", "DB100", "0", "1", "--hex", "--json"},
       "--json prints numbers; --hex is for text output"},
      {{"fetch", "DB100", "0", "1", "--count", "2"},
       "--raster and --count are for poll (--count also for status --watch)"},
      {{"poll", "DB100", "0", "1", "--prio"}, "poll has no priority form"},
      {{"fetch", "DB100", "0", "1", "--watch"}, "--watch and --interval are for status"},
      {{"fetch", "DB100", "0", "1", "--prometheus"}, "--prometheus is for status"},
      {{"status", "--cpu", "3"}, "--cpu is not for status"},
      {{"status", "--json", "--watch"}, "--json prints the status once; not with --watch"},
      {{"status", "--interval", "99", "--watch"},
       "--interval takes a number from 100 to 3600000, not '99'"},
      {{"status", "--count", "2"}, "--interval and --count are for status with --watch"},
      {{"status", "--line", "../x"},
       "--line takes the name of a line (its rc-file NAME.rc), not '../x'"},
      {{"status", "--line", ""}, "--line takes the name of a line (its rc-file NAME.rc), not ''"},
      {{"status", "--verbose=1"}, "--verbose takes no value"},
  };
  for (const Row& row : rows) {
    const Parsed p = parse(row.args);
    EXPECT_EQ(p.result, ParseResult::kUsageError) << row_text(row.args);
    EXPECT_EQ(p.error, row.error) << row_text(row.args);
  }
}

// Which rc-file is taken, by what is given and what lies in the etc directory.
TEST(Rk512Cli, RcFileSearchOrder) {
  struct Row {
    const char* name;
    std::string c_option, line;
    // Null means the variable is not set and "" that it is set but empty. Both must lead to the
    // same search.
    const char* rc_env;
    std::vector<std::string> in_dir;  // files in ETC/rk512/
    bool old_file;                    // ETC/rk512.rc exists
    std::string expected;             // with ETC for the directory
    std::string why;
  };
  // Going down the table, the stronger sources are emptied while weaker ones mostly stay filled,
  // which shows the order -c, --line, $RK512_RC, directory, old file. A line given by name is
  // returned even if its file does not exist, without falling back. notes.txt and .x.rc do not
  // count as rc-files. With b.rc and a.rc the reason lists them sorted.
  const Row rows[] = {
      {"-c wins over all", "/x.rc", "a", "/env.rc", {"a.rc"}, true, "/x.rc", "given with -c"},
      {"--line over $RK512_RC",
       "",
       "b",
       "/env.rc",
       {"a.rc"},
       true,
       "ETC/rk512/b.rc",
       "the line b given with --line"},
      {"--line names a line not there",
       "",
       "c",
       nullptr,
       {},
       false,
       "ETC/rk512/c.rc",
       "the line c given with --line"},
      {"$RK512_RC over the directory",
       "",
       "",
       "/env.rc",
       {"a.rc"},
       true,
       "/env.rc",
       "from $RK512_RC"},
      {"an empty $RK512_RC counts as unset",
       "",
       "",
       "",
       {"a.rc"},
       true,
       "ETC/rk512/a.rc",
       "the only rc-file in ETC/rk512/"},
      {"the only rc-file of the directory",
       "",
       "",
       nullptr,
       {"a.rc", "notes.txt", ".x.rc"},
       true,
       "ETC/rk512/a.rc",
       "the only rc-file in ETC/rk512/"},
      {"two rc-files: the old file",
       "",
       "",
       nullptr,
       {"b.rc", "a.rc"},
       true,
       "ETC/rk512.rc",
       "2 rc-files in ETC/rk512/ (a.rc, b.rc): choose one with --line NAME"},
      {"none: the old file",
       "",
       "",
       nullptr,
       {},
       false,
       "ETC/rk512.rc",
       "no rc-file in ETC/rk512/"},
  };
  for (const Row& row : rows) {
    // A new directory for each row, so that files of one row cannot change the choice in the next.
    rk512::test::TempDir etc;
    // Rows without files leave the rk512 directory out altogether, so "none: the old file" covers
    // a missing directory, not an empty one.
    if (!row.in_dir.empty()) {
      ASSERT_EQ(mkdir(etc.file("rk512").c_str(), 0700), 0);
    }
    for (const std::string& name : row.in_dir)
      rk512::test::write_file(etc.file("rk512/" + name), "PORT /dev/null\n");
    if (row.old_file) rk512::test::write_file(etc.file("rk512.rc"), "PORT /dev/null\n");
    // Puts the real temporary path where the table says ETC, as that path is known only at run
    // time. The search restarts at the front after each replacement, so the path must not contain
    // ETC itself or the loop would not end.
    const auto with_etc = [&](std::string text) {
      for (std::size_t at; (at = text.find("ETC")) != std::string::npos;)
        text.replace(at, 3, etc.path());
      return text;
    };
    // The environment value is passed as an argument, so the test neither reads nor changes the
    // variable of the process it runs in.
    const rk512::tool::RcChoice choice =
        rk512::tool::choose_rc_file(row.c_option, row.line, row.rc_env, etc.path());
    EXPECT_EQ(choice.path, with_etc(row.expected)) << row.name;
    EXPECT_EQ(choice.why, with_etc(row.why)) << row.name;
  }
}

}  // namespace
