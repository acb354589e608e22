/*
 * Turns the command line into an Invocation, or into one sentence that says what is wrong with it.
 * parse_command_line clears the result, looks for help and version, and leaves the rest to a
 * Parser that is used once. CLI11 only splits the line there and keeps the values as text;
 * values(), positionals() and consistent() then judge them in that order, and the first failure
 * sets the error text. The order is needed: the command must be known before its arguments are
 * read, and consistent() uses what values() noted.
 */
#include "cli.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>

#include "parse_numbers.h"
#include "usage_error.h"

namespace rk512::tool {

namespace {

constexpr int kMaxWords = 2048;      // the most words of one transfer
// 86400 x 1000 is 86400000; with the longest raster of 3600000 ms added it is 90000000, still far
// below the 2147483647 of a 32-bit int.
constexpr int kMaxTimeoutS = 86400;  // seconds x 1000 must fit the library's int
constexpr int kMaxRasterMs = 3600000;
constexpr int kMinIntervalMs = 100;
constexpr int kMaxIntervalMs = 3600000;

// A whole unsigned decimal number within [0, high], of at most 10 digits.
bool parse_decimal(const std::string& text, long high, long* value) {
  return parse::decimal(text, 10, 0, high, value);
}

// A data word: 0..65535 decimal, -32768..-1 as its two's complement, or
// hexadecimal with 0x. A leading 0 is decimal, never octal.
bool parse_word(const std::string& text, std::uint16_t* word) {
  // Examples: "-1" becomes 65535, "-32768" becomes 32768, "0xFF" 255 and "010" 10. "0x" alone is
  // too short for the hexadecimal branch and fails as a decimal number.
  long v = 0;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    const std::string digits = text.substr(2);
    // Four digits are at most 0xFFFF, so the value fits a word without a further check; "0x00001"
    // is refused although its value is small.
    if (digits.size() > 4) return false;
    // strtol would also take a sign, blanks or a second 0x, so each character is checked first:
    // "0x-1" must not pass.
    for (const char c : digits)
      if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    v = std::strtol(digits.c_str(), nullptr, 16);
  } else if (!text.empty() && text[0] == '-') {
    // "-0" is refused: 65536 - 0 would not fit a word.
    if (!parse_decimal(text.substr(1), 32768, &v) || v == 0) return false;
    v = 65536 - v;
  } else if (!parse_decimal(text, 65535, &v)) {
    return false;
  }
  *word = static_cast<std::uint16_t>(v);
  return true;
}

// DB<n> or DX<n>, either case, n 0..65535; the library judges n itself.
bool parse_area(const std::string& text, char* dwtyp, std::uint16_t* dbnr) {
  // Three characters are the least, two letters and a digit, so text[1] exists below. "db10" gives
  // 'D' and 10, "DX7" gives 'X' and 7; the outputs are set only when everything has been accepted.
  if (text.size() < 3 || std::toupper(static_cast<unsigned char>(text[0])) != 'D') return false;
  const char kind = static_cast<char>(std::toupper(static_cast<unsigned char>(text[1])));
  if (kind != 'B' && kind != 'X') return false;
  long n = 0;
  if (!parse_decimal(text.substr(2), 65535, &n)) return false;
  *dwtyp = kind == 'B' ? 'D' : 'X';
  *dbnr = static_cast<std::uint16_t>(n);
  return true;
}

// BYTE.BIT, each 0..255; which pairs are allowed is the library's matter.
bool parse_flag(const std::string& text, int* kmbyte, int* kmbit) {
  // Splits at the first dot, so "1.2.3" leaves "2.3" for the bit, which is no whole number and is
  // refused.
  const std::size_t dot = text.find('.');
  if (dot == std::string::npos) return false;
  long byte = 0, bit = 0;
  if (!parse_decimal(text.substr(0, dot), 255, &byte) ||
      !parse_decimal(text.substr(dot + 1), 255, &bit))
    return false;
  *kmbyte = static_cast<int>(byte);
  *kmbit = static_cast<int>(bit);
  return true;
}

// The options that only a transfer uses: status refuses them.
bool is_transfer_option(const std::string& name) {
  // An option missing from this list would be accepted by status without a word. --count is left
  // out because status --watch uses it too; consistent() judges it.
  return name == "-s" || name == "--timeout" || name == "--cpu" || name == "--flag" ||
         name == "--prio" || name == "--raster" || name == "--hex" || name == "--signed";
}

// An argument that is an option: "-x" or "--name", but not "-" alone and not a
// negative number (a data word), as the parser classifies them.
bool is_option(const std::string& arg) {
  // "-5" is a word to write and "-x" an option; "--5" counts as an option as well, since its
  // second character is no digit.
  return arg.size() > 1 && arg[0] == '-' && !std::isdigit(static_cast<unsigned char>(arg[1]));
}

// The name of an option argument, without its "=value".
std::string option_name(const std::string& arg) {
  // "--speed=5" becomes "--speed"; an argument with a single dash is kept whole.
  return arg.rfind("--", 0) == 0 ? arg.substr(0, arg.find('=')) : arg;
}

class Parser {
 public:
  // Only binds names to storage; nothing is judged yet. CLI11 keeps references to the targets, so
  // the Invocation and this object must stay in place until the parse is over.
  Parser(Invocation* inv, std::string* error) : inv_(inv), error_(error) {
    app_.set_help_flag();  // --help and --version are seen before the parse
    app_.allow_extras();   // what is left over gets the tool's own wording
    // No command is allowed at this point, so that run() can word that error itself; two are
    // refused by the parser.
    app_.require_subcommand(0, 1);
    // A repeated option: the last one wins.
    app_.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    // Added after the repeat policy is set, because an option copies the defaults when it is
    // created. The values stay text, so that number() can quote what the user typed. References
    // into a std::map stay valid while further entries are added.
    for (const char* name : {"-c", "-s", "--timeout", "--cpu", "--flag", "--raster", "--count",
                             "--interval", "--line"})
      app_.add_option(name, values_[name]);
    // With the override disabled, a flag takes no value: "--json=false" is an error and does not
    // switch it off.
    for (const auto& [name, target] : {std::pair<const char*, bool*>{"--prio", &inv->prio},
                                       {"--json", &inv->json},
                                       {"--prometheus", &inv->prometheus},
                                       {"--hex", &hex_},
                                       {"--signed", &signed_},
                                       {"--watch", &inv->watch},
                                       {"--verbose", &inv->verbose}})
      app_.add_flag(name, *target)->disable_flag_override();
    for (const Command command :
         {Command::kFetch, Command::kWrite, Command::kPoll, Command::kStatus}) {
      CLI::App* sub = app_.add_subcommand(command_name(command));
      sub->fallthrough();  // options go anywhere on the line
      sub->allow_extras();
      // All commands share one list for their arguments, which works because at most one command
      // is parsed.
      sub->add_option("args", positional_);
      commands_.emplace_back(sub, command);
    }
  }

  // Returns kRun only when every check has passed; otherwise *error holds the reason, and the
  // Invocation may be partly filled.
  ParseResult run(int argc, char* const argv[]) {
    // -- ends the options; what follows is taken as it is, past the parser,
    // which would hand it to the line before the command.
    int options_end = 1;
    while (options_end < argc && std::strcmp(argv[options_end], "--") != 0) ++options_end;
    // In "rk512 write DB10 0 -- -5" the parser sees the line up to 0, and tail is {"-5"}. Without
    // a "--", options_end equals argc, and the min keeps the start of the range from going past
    // the end.
    const std::vector<std::string> tail(argv + std::min(options_end + 1, argc), argv + argc);
    try {
      app_.parse(options_end, argv);
      // The command is noted on the error paths as well, so the Invocation names it even after a
      // usage error. ArgumentMismatch derives from ParseError and therefore has to be caught
      // first.
      note_command();
    } catch (const CLI::ArgumentMismatch& e) {
      note_command();
      return refuse(rk512::value_mismatch_text(e.what()));
    } catch (const CLI::ParseError& e) {
      note_command();
      return refuse(e.what());
    }
    // The true also collects what the subcommand left over, not only the main parser's rest.
    std::vector<std::string> extras = app_.remaining(true);
    for (const std::string& extra : extras)
      if (is_option(extra)) return refuse("unknown option " + option_name(extra));
    // The tail joins only after the check for unknown options, so an argument behind "--" is not
    // taken for one.
    extras.insert(extras.end(), tail.begin(), tail.end());
    // Covers a command that the parser did not see, as in "rk512 -- fetch DB10 0 5": the first
    // leftover is taken as the command and removed, so that it does not count as AREA.
    if (!inv_->command_given && !extras.empty())
      for (const auto& [sub, command] : commands_)
        if (extras[0] == sub->get_name()) {
          inv_->command = command;
          inv_->command_given = true;
          extras.erase(extras.begin());
          break;
        }
    positional_.insert(positional_.end(), extras.begin(), extras.end());
    extras.clear();
    // Without a command the leftovers are all there is, so the first one is named: "rk512 fetsh
    // DB10 0 5" gives unknown command 'fetsh'.
    if (!inv_->command_given)
      return refuse(positional_.empty() ? "no command given"
                                        : "unknown command '" + positional_[0] + "'");
    // The || stops at the first failure, so the error text of an earlier check is not overwritten
    // by a later one.
    if (!values() || !positionals() || !consistent()) return ParseResult::kUsageError;
    return ParseResult::kRun;
  }

 private:
  // The command the parse came to, if any.
  void note_command() {
    for (const auto& [sub, command] : commands_)
      if (sub->parsed()) {
        inv_->command = command;
        inv_->command_given = true;
      }
  }

  ParseResult refuse(const std::string& why) {
    *error_ = why;
    return ParseResult::kUsageError;
  }
  // Does the same as refuse() for the checks that answer with a bool.
  bool fail(const std::string& why) {
    *error_ = why;
    return false;
  }

  // Tells an option typed with its default value from one left out; the value alone could not show
  // that.
  bool given(const char* name) { return app_.get_option(name)->count() > 0; }

  // The upper bound is checked by parse_decimal, the lower one here. "--interval 50" is a valid
  // number but below 100, so the message names 100 to 3600000 and quotes '50'. *out is untouched
  // on failure.
  bool number(const std::string& name, long low, long high, long* out) {
    const std::string& text = values_[name];
    long v = 0;
    if (!parse_decimal(text, high, &v) || v < low)
      return fail(name + " takes a number from " + std::to_string(low) + " to " +
                  std::to_string(high) + ", not '" + text + "'");
    *out = v;
    return true;
  }

  // The option values, judged in the order they came.
  bool values() {
    // parse_order can name a repeated option more than once, while values_ holds just its last
    // text, so one look is enough. For "--timeout 0 --timeout 5" only the 5 is judged.
    std::vector<const CLI::Option*> seen;
    for (const CLI::Option* option : app_.parse_order()) {
      if (std::find(seen.begin(), seen.end(), option) != seen.end()) continue;
      seen.push_back(option);
      const std::string name = option->get_name();
      // Noted for consistent(), which refuses it for status by name. Flags pass here too; the
      // parser has stored them already, so the chain below has no branch for them.
      if (is_transfer_option(name)) transfer_option_ = name;
      long v = 0;
      if (name == "-c") {
        if (values_[name].empty()) return fail("-c needs a file name");
        inv_->rc_file = values_[name];
      } else if (name == "--line") {
        const std::string& line = values_[name];
        // The name becomes part of a path, NAME.rc in /etc/rk512, so a slash, which could lead to
        // another directory, is refused.
        if (line.empty() || line == "." || line == ".." || line.find('/') != std::string::npos)
          return fail("--line takes the name of a line (its rc-file NAME.rc), not '" + line + "'");
        inv_->line = line;
      } else if (name == "-s") {
        if (!number(name, 0, 9, &v)) return false;
        inv_->server_nr = static_cast<int>(v);
      } else if (name == "--timeout") {
        if (!number(name, 1, kMaxTimeoutS, &v)) return false;
        inv_->timeout_s = static_cast<int>(v);
      } else if (name == "--cpu") {
        if (!number(name, 0, 255, &v)) return false;
        inv_->cpu_nr = static_cast<int>(v);
      } else if (name == "--flag") {
        if (!parse_flag(values_[name], &inv_->kmbyte, &inv_->kmbit))
          return fail("--flag takes BYTE.BIT, each 0 to 255, not '" + values_[name] + "'");
      } else if (name == "--raster") {
        if (!number(name, 1, kMaxRasterMs, &v)) return false;
        inv_->raster_ms = static_cast<int>(v);
      } else if (name == "--count") {
        // The least value is 1, because consistent() reads a count of 0 as not given.
        if (!number(name, 1, 1000000000L, &v)) return false;
        inv_->count = v;
      } else if (name == "--interval") {
        if (!number(name, kMinIntervalMs, kMaxIntervalMs, &v)) return false;
        inv_->interval_ms = static_cast<int>(v);
      }
    }
    return true;
  }

  // Reads the arguments by place for the command found; status takes none.
  bool positionals() {
    const std::string command = command_name(inv_->command);
    if (inv_->command == Command::kStatus) {
      if (!positional_.empty()) return fail("unexpected argument '" + positional_[0] + "'");
      return true;
    }

    const bool write = inv_->command == Command::kWrite;
    // Three is the least for write too: AREA, DW and one word. It also keeps the size() - 2 below
    // from wrapping around.
    if (positional_.size() < 3)
      return fail(command + (write ? " needs AREA DW WORD..." : " needs AREA DW COUNT"));
    if (!parse_area(positional_[0], &inv_->dwtyp, &inv_->dbnr))
      return fail("AREA is DB<n> or DX<n> with n 0 to 65535, not '" + positional_[0] + "'");
    long dw = 0;
    if (!parse_decimal(positional_[1], 65535, &dw))
      return fail("DW is a word number from 0 to 65535, not '" + positional_[1] + "'");
    inv_->dwnr = static_cast<int>(dw);

    if (write) {
      // Checked before the words are read, so too long a list is reported as such, whatever its
      // words look like.
      if (positional_.size() - 2 > static_cast<std::size_t>(kMaxWords))
        return fail("at most " + std::to_string(kMaxWords) + " words at a time");
      for (std::size_t i = 2; i < positional_.size(); ++i) {
        std::uint16_t word = 0;
        if (!parse_word(positional_[i], &word))
          return fail("a WORD is 0 to 65535, -32768 to -1 or 0x0 to 0xFFFF, not '" +
                      positional_[i] + "'");
        inv_->words.push_back(word);
      }
      inv_->dwanz = static_cast<int>(inv_->words.size());
      return true;
    }
    if (positional_.size() > 3) return fail("unexpected argument '" + positional_[3] + "'");
    long count = 0;
    // parse_decimal accepts 0, so the lower bound of one word is added here.
    if (!parse_decimal(positional_[2], kMaxWords, &count) || count < 1)
      return fail("COUNT is 1 to " + std::to_string(kMaxWords) + ", not '" + positional_[2] + "'");
    inv_->dwanz = static_cast<int>(count);
    return true;
  }

  // Judges combinations, after each value has been found good by itself. Status is dealt with
  // first and returns, so the checks after it concern only fetch, write and poll.
  bool consistent() {
    const bool poll = inv_->command == Command::kPoll;
    const bool interval_given = given("--interval");
    if (inv_->command == Command::kStatus) {
      if (!transfer_option_.empty()) return fail(transfer_option_ + " is not for status");
      if (inv_->json && inv_->watch) return fail("--json prints the status once; not with --watch");
      if (inv_->prometheus && inv_->watch)
        return fail("--prometheus prints the counters once; not with --watch");
      if (inv_->prometheus && inv_->json) return fail("--prometheus and --json exclude each other");
      // Plain status prints once, so an interval or a count would have no effect; it is refused
      // instead of ignored.
      if (!inv_->watch && (interval_given || inv_->count != 0))
        return fail("--interval and --count are for status with --watch");
      return true;
    }
    if (inv_->watch || interval_given) return fail("--watch and --interval are for status");
    if (inv_->prometheus) return fail("--prometheus is for status");
    if (hex_ && signed_) return fail("--hex and --signed exclude each other");
    if (hex_ && inv_->json) return fail("--json prints numbers; --hex is for text output");
    // For the raster the question is whether it was typed, as its field has a default; for the
    // count, 0 already says that it was not.
    if (!poll && (given("--raster") || inv_->count != 0))
      return fail("--raster and --count are for poll (--count also for status --watch)");
    if (poll && inv_->prio) return fail("poll has no priority form");
    // --hex and --signed cannot both be set here, as that was refused above, so the order of the
    // two tests does not matter.
    inv_->format = hex_ ? WordFormat::kHex : signed_ ? WordFormat::kSigned : WordFormat::kUnsigned;
    return true;
  }

  CLI::App app_{"", "rk512"};
  Invocation* inv_;
  std::string* error_;
  // Text of each option that takes a value, by its name; empty when the option was not given.
  std::map<std::string, std::string> values_;
  std::vector<std::pair<CLI::App*, Command>> commands_;
  std::vector<std::string> positional_;
  bool hex_ = false;
  bool signed_ = false;
  std::string transfer_option_;  // the last transfer option given, if any
};

}  // namespace

// The Invocation is reset first, so values from an earlier call do not linger. Help and version
// are looked for in the raw arguments, so they work even on a line that would not parse; whichever
// comes first wins, and behind "--" they are plain arguments.
ParseResult parse_command_line(int argc, char* const argv[], Invocation* invocation,
                               std::string* error) {
  *invocation = Invocation{};
  // --help and --version win over everything else on the line; --json is
  // seen here too, so that a usage error is told as JSON as well.
  for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0)
      return ParseResult::kHelp;
    if (std::strcmp(argv[i], "--version") == 0) return ParseResult::kVersion;
  }
  const ParseResult result = Parser(invocation, error).run(argc, argv);
  // A parse that failed early may not have stored its flags yet, so --json is looked up in the raw
  // arguments again.
  if (result == ParseResult::kUsageError)
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i)
      if (std::strcmp(argv[i], "--json") == 0) invocation->json = true;
  return result;
}

// The limits are written out as plain text here: whoever changes kMaxWords or the interval bounds
// has to change them here as well.
const char* usage_text() {
  return "Usage: rk512 [OPTIONS] fetch AREA DW COUNT\n"
         "       rk512 [OPTIONS] write AREA DW WORD...\n"
         "       rk512 [OPTIONS] poll AREA DW COUNT [--raster MS] [--count N]\n"
         "       rk512 [-c RCFILE | --line NAME] status [--json | --prometheus |\n"
         "                                           --watch [--interval MS] [--count N]]\n"
         "       rk512 -h | --help | --version\n"
         "\n"
         "Reads and writes data words of the controller through rk512_server, and\n"
         "shows the server's state.\n"
         "\n"
         "  fetch  read COUNT words from word DW of AREA and print them on one line\n"
         "  write  write the WORDs into AREA from word DW on\n"
         "  poll   have the server read COUNT words every MS milliseconds and print\n"
         "         one line per data set, until interrupted or N sets have come\n"
         "  status show the server's state, counters, rates, last error and owned job\n"
         "         blocks; it attaches read-only and never writes the segment\n"
         "\n"
         "AREA is DB<n> or DX<n>, DW the first data word (0 to 255), COUNT 1 to 2048.\n"
         "A WORD is 0 to 65535, -32768 to -1 (its two's complement) or 0x0 to 0xFFFF.\n"
         "\n"
         "Options go anywhere on the line, also as --name=value; -- ends them.\n"
         "  -c RCFILE        the rc-file; without it and --line: $RK512_RC, else the\n"
         "                   only *.rc file in /etc/rk512/, else /etc/rk512.rc\n"
         "  --line NAME      the rc-file /etc/rk512/NAME.rc of the line NAME\n"
         "  --verbose        say on standard error which rc-file was taken and why\n"
         "  -s SERVER_NR     server number 0 to 9 (default 0)\n"
         "  --timeout S      bound of each exchange with the server, in seconds\n"
         "                   (default 10); a poll waits S seconds plus the raster\n"
         "                   for each data set\n"
         "  --cpu N          CPU number (default 15)\n"
         "  --flag BYTE.BIT  coupling flag (default 255.15: none)\n"
         "  --prio           priority form of fetch and write\n"
         "  --raster MS      poll raster in milliseconds (default 1000)\n"
         "  --count N        poll: stop after N data sets; status --watch: after N\n"
         "                   refreshes\n"
         "  --hex            print words as hexadecimal (0x1234)\n"
         "  --signed         print words as signed decimal\n"
         "  --json           print one JSON object per line, also for a failure and\n"
         "                   a usage error; status: one object, once\n"
         "  --prometheus     status: the counters once, in the Prometheus text format\n"
         "                   (for node_exporter's textfile collector)\n"
         "  --watch          status: refresh in place until interrupted, attaching\n"
         "                   afresh each time\n"
         "  --interval MS    status --watch: milliseconds between refreshes, 100 to\n"
         "                   3600000 (default 1000)\n"
         "  --help           print this text and exit (also -h)\n"
         "  --version        print the version and exit\n"
         "\n"
         "Errors go to standard error with the library's text and code, in UTF-8,\n"
         "and a short cause in English where one can be told.\n"
         "\n"
         "Exit status:\n"
         "  0  success; status: the server runs\n"
         "  1  usage error\n"
         "  2  set-up failed: rc-file, attach, or job slot\n"
         "  3  line or controller error (-1, -2, -3)\n"
         "  4  timeout (-99)\n"
         "  5  server shutdown (-100); status: no server runs under the key (no\n"
         "     segment, or its server has gone or is shutting down)\n"
         "  6  any other refusal, or standard output could not be written\n"
         "  A SIGINT, SIGTERM, SIGHUP or SIGPIPE ends the run: the job is released,\n"
         "  and the tool then ends by that signal (status 128 + its number).\n";
}

// The constructor registers the subcommands under these names, so they are what the user types,
// not just text for messages. The "?" answers for a value outside the enumeration.
const char* command_name(Command command) {
  switch (command) {
    case Command::kFetch:
      return "fetch";
    case Command::kWrite:
      return "write";
    case Command::kPoll:
      return "poll";
    case Command::kStatus:
      return "status";
  }
  return "?";
}

// The way back from parse_area: 'X' and 7 give "DX7", 'D' and 10 give "DB10". Any letter other
// than 'X' is shown as DB.
std::string area_name(char dwtyp, std::uint16_t dbnr) {
  return std::string(dwtyp == 'X' ? "DX" : "DB") + std::to_string(dbnr);
}

}  // namespace rk512::tool
