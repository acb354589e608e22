/*
 * Turns the command line, an optional rc-file and any scenario files into one PlcsimOptions, or
 * into a single message about what is wrong with them. The Parser hands its option table to CLI11,
 * whose callbacks run the table's handlers as the options come; scenario files look their names up
 * in the same table and run the same handlers. Handlers write most settings straight into the
 * options, but the rc-file's path, the line settings and the list of chaos faults wait in the
 * Parser. Its finish() then puts them together in a fixed order: rc-file, command line, the
 * procedure's QVZ, chaos percentages. Handlers report failure by storing the reason and returning
 * false, which ends the parse.
 */
#include "plcsim_options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <utility>

#include "block_list.h"
#include "parse_numbers.h"
#include "rc_file.h"
#include "rc_keys.h"
#include "rk512_telegram.h"
#include "usage_error.h"

namespace rk512::plcsim {

namespace {

// A block named without a length gets this many words; the next constant is the longest length a
// list may ask for.
constexpr int kDefaultBlockWords = 2048;
constexpr int kMaxBlockWords = 65535;
constexpr long kMaxMs = 3600000;  // an hour bounds every time the scenario names

// Indexed by the numeric value of Fault: fault_name() and find_fault() cast between the two. The
// order here must therefore follow the enumeration, and a fault added in one place has to be added
// at the same position in the other.
constexpr const char* kFaultNames[kFaultCount] = {
    "nak-stx",  "no-dle",       "bad-bcc",     "dle-doubling", "char-gap", "collision",
    "late",     "duplicate",    "garbage",     "hangup",       "mute",     "nak-block",
    "slow-dle", "slow-end-dle", "hangup-wait", "own-wait",
};

// Keeps empty parts: "a,,b" gives three parts, a trailing separator gives an empty last one, and
// an empty text gives one empty part. Callers can thus count the fields or refuse an empty item
// themselves.
std::vector<std::string> split_on(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

// Thrown from an option's handler to end the parse at that option.
struct Outcome {
  // For kUsageError the handler has already stored the reason through the parser's error pointer,
  // so the result is all that has to travel.
  ParseResult result;
};

// Good for one run. It borrows the options and the error string from the caller, and collects in
// its own members what cannot be settled until the whole command line has been seen.
class Parser {
 public:
  Parser(PlcsimOptions* options, std::string* error) : options_(options), error_(error) {}

  // CLI11 recognises the options and their values; each option's handler
  // runs as the option comes, so that the first mistake on the line is the
  // one reported, in the simulator's own words.
  ParseResult run(int argc, char* const argv[]) {
    CLI::App app{"", "rk512_plcsim"};
    app.set_help_flag();  // --help and --version are options of the table, taken in order
    app.allow_extras();   // what is left over gets the simulator's own wording
    for (const Option& option : table()) {
      // The text that will start any error message about this option. It is local to the loop, so
      // the callbacks below copy it, whereas they hold the option itself by reference, which lasts
      // because table() returns a static vector.
      const std::string where = std::string("--") + option.name;
      const std::string names =
          option.kind == Kind::kHelp ? "-h," + where : where;  // -h: as the other programs
      if (option.takes_value) {
        // With trigger_on_parse the handler runs at every occurrence instead of once after the
        // parse. Options that add up, such as --fault, --flag or --host-send, rely on this when
        // they are repeated.
        app.add_option_function<std::string>(names,
                                             [this, &option, where](const std::string& v) {
                                               if (!apply(option, v, where))
                                                 throw Outcome{ParseResult::kUsageError};
                                             })
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
            ->trigger_on_parse();
      } else {
        app.add_flag_callback(names,
                              [this, &option, where] {
                                // These two have no handler in the table, so they must leave
                                // before apply(). Throwing here also means that options after
                                // --help are not examined, while a bad value before it has already
                                // been reported.
                                if (option.kind == Kind::kHelp) throw Outcome{ParseResult::kHelp};
                                if (option.kind == Kind::kVersion)
                                  throw Outcome{ParseResult::kVersion};
                                if (!apply(option, "", where))
                                  throw Outcome{ParseResult::kUsageError};
                              })
            ->disable_flag_override()
            ->trigger_on_parse();
      }
    }
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      // Picks out arguments of the form "--NAME=" with nothing after the sign. For "--flow=" the
      // size is 7, and substr(2, 4) gives "flow" to look up.
      const Option* option = arg.size() > 3 && arg.rfind("--", 0) == 0 && arg.back() == '='
                                 ? find(arg.substr(2, arg.size() - 3))
                                 : nullptr;
      // Ordinary arguments pass unchanged. So does "--NAME=" with an unknown name, which then
      // turns up among the leftovers below and is reported as an unknown option.
      if (option == nullptr) {
        args.push_back(arg);
      } else if (option->takes_value) {
        // "--NAME=" gives NAME an empty value, which the parser would take
        // from the next argument instead.
        args.push_back(arg.substr(0, arg.size() - 1));
        // The empty value becomes an argument of its own, so the handler sees it and can judge it:
        // "--ack-log=" is told that it needs a file name, and does not swallow whatever follows.
        args.emplace_back();
      } else {
        // Caught before CLI11 sees it, so that "--verbose=" gets this wording.
        return fail(arg.substr(0, arg.size() - 1) + " takes no value");
      }
    }
    std::reverse(args.begin(), args.end());  // the parser takes them from the back
    try {
      app.parse(args);
    } catch (const Outcome& o) {
      return o.result;
    } catch (const CLI::ArgumentMismatch& e) {
      // ArgumentMismatch derives from ParseError, so this handler has to stand before the general
      // one or it would not be reached.
      return fail(rk512::value_mismatch_text(e.what()));
    } catch (const CLI::ParseError& e) {
      return fail(e.what());
    }
    // Leftovers are looked at after the known options have run, so --help still works on a line
    // that also holds an unknown option. The first leftover decides the message.
    for (const std::string& extra : app.remaining()) {
      // The size test keeps a bare "--" from being called an option. Of "--foo=3" the message
      // names "--foo"; something like "-x" counts as an unexpected argument.
      if (extra.rfind("--", 0) == 0 && extra.size() > 2)
        return fail("unknown option " + extra.substr(0, extra.find('=')));
      return fail("unexpected argument " + extra + " (every setting is an option)");
    }
    // Has to wait for the end of the line, because --rc, --3964 and --chaos-faults may stand
    // before or after the options they interact with.
    return finish() ? ParseResult::kRun : ParseResult::kUsageError;
  }

 private:
  // kHelp and kVersion end the parse with a result of their own. kScenario marks the options that
  // a scenario file may use as well as the command line.
  enum class Kind { kHelp, kVersion, kGeneral, kLine, kScenario };
  struct Option {
    const char* name;
    bool takes_value;
    Kind kind;
    // Takes the parser, the value (empty for an option without one) and the text that begins an
    // error message: "--NAME" from the command line, "FILE line N: NAME" from a scenario file. It
    // returns false once the reason is stored, and is null for help and version.
    std::function<bool(Parser&, const std::string&, const std::string&)> handler;
  };

  static const std::vector<Option>& table();

  // The pointer stays valid for the life of the program, since it points into the static table;
  // null means that no option has this exact name. Names are given without the leading dashes.
  static const Option* find(const std::string& name) {
    for (const Option& o : table())
      if (name == o.name) return &o;
    return nullptr;
  }

  // The option must have a handler. Both callers see to that: run() throws for help and version
  // first, and read_scenario() lets nothing but scenario settings through.
  bool apply(const Option& option, const std::string& value, const std::string& where) {
    return option.handler(*this, value, where);
  }

  // Stores the reason and yields false, so that a handler can fail in a single return statement.
  // The next function does the same for code that returns a ParseResult.
  bool fail_bool(const std::string& reason) {
    *error_ = reason;
    return false;
  }
  ParseResult fail(const std::string& reason) {
    *error_ = reason;
    return ParseResult::kUsageError;
  }

  // Bounds are inclusive, and the message names them. Callers narrow the result with a plain cast,
  // so the high bound they pass must fit the type they store it in, as 255 does for a byte and an
  // hour in milliseconds for 32 bits.
  bool number(const std::string& where, const std::string& value, long low, long high,
              long* result) {
    if (parse::unsigned_c_number(value, low, high, result)) return true;
    return fail_bool(where + " takes a number from " + std::to_string(low) + " to " +
                     std::to_string(high) + ", not \"" + line::printable(value) + "\"");
  }

  bool set_mode(LineMode mode, std::string* target, const std::string& value,
                const std::string& where) {
    // The mode itself records that a line was named, so a second line option is refused even if it
    // repeats the first one word for word.
    if (options_->mode != LineMode::kNone)
      return fail_bool(where + ": give one of --device, --pty and --listen, once");
    if (value.empty()) return fail_bool(where + " needs a value");
    options_->mode = mode;
    *target = value;
    return true;
  }

  // A line setting as the rc-file would give it, checked the same way; the
  // command line wins over --rc whatever the order.
  bool line_setting(rc::Key key, const std::string& value, const std::string& where) {
    // The setting is tried on a throwaway object, to report a bad value at its place on the
    // command line. The text is then kept and applied again in finish(), after the rc-file, which
    // is what lets it win.
    line::LineSettings probe;
    std::string error;
    if (!line::apply_line_setting(key, value, &probe, &error))
      return fail_bool(where + ": " + error);
    overrides_.emplace_back(key, value);
    return true;
  }

  bool read_rc(const std::string& path);
  bool read_scenario(const std::string& path);
  bool fault(const std::string& value, const std::string& where);
  bool chaos(const std::string& value, const std::string& where);
  bool chaos_faults(const std::string& value, const std::string& where);
  bool own(const std::string& value, const std::string& where);
  bool block_error(const std::string& value, const std::string& where);
  bool flag(const std::string& value, const std::string& where);
  // Serves both --host-send and --host-fetch, told apart by the fetch argument. Each use appends a
  // job, so repeating the option adds jobs instead of replacing the earlier one.
  bool host_job(const std::string& value, bool fetch, const std::string& where) {
    HostJob job;
    std::string error;
    if (!parse_host_job(value, fetch, &job, &error)) return fail_bool(where + " " + error);
    options_->scenario.host_jobs.push_back(job);
    return true;
  }
  bool finish();

  PlcsimOptions* options_;
  std::string* error_;
  // Just the path, empty if there is none. The file is read in finish(), so of several --rc
  // options the last one counts.
  std::string rc_file_;
  // Line settings from the command line in the order given, each already checked; finish() applies
  // them on top of the rc-file.
  std::vector<std::pair<rc::Key, std::string>> overrides_;
  // Set when QVZ was named in the rc-file or on the command line. It lets the procedure's own QVZ
  // replace a default without overriding a value that was asked for.
  bool qvz_given_ = false;
  // Makes --trace-level win over IODEBUG. It is complete by the time the rc-file is read, wherever
  // the two options stand on the line.
  bool trace_level_given_ = false;
  // By fault: its own percentage (0: left out), or a negative number for RATE.
  std::optional<std::array<double, kFaultCount>> chaos_faults_;
};

std::string fault_list() {
  std::string list;
  for (const char* n : kFaultNames) list += (list.empty() ? "" : ", ") + std::string(n);
  return list;
}

// Takes NAME or NAME=N. Without a sign, find() returns npos and substr() yields the whole text as
// the name, and the count stays at 1.
bool Parser::fault(const std::string& value, const std::string& where) {
  const std::size_t eq = value.find('=');
  const std::string name = value.substr(0, eq);
  const std::optional<Fault> f = find_fault(name);
  if (!f)
    return fail_bool(where + ": unknown fault \"" + line::printable(name) + "\" (one of " +
                     fault_list() + ")");
  long count = 1;
  if (eq != std::string::npos &&
      !number(where + " " + name + "=", value.substr(eq + 1), 1, 1000000, &count))
    return false;
  // Counts add up across uses, from the command line and scenario files alike: "--fault mute=2
  // --fault mute" leaves 3 for mute.
  options_->scenario.faults[static_cast<std::size_t>(*f)] += static_cast<int>(count);
  return true;
}

// A percentage up to 100 (above 0 unless zero_allowed), with a fraction if
// need be.
bool parse_percent(const std::string& text, double* value, bool zero_allowed = false) {
  // Demanding a digit first keeps out what strtod would otherwise take: leading blanks, a sign,
  // "inf" and "nan". The price is that ".5" has to be written "0.5".
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return false;
  // strtod sets errno on a range error but does not clear it on success, so an old value would
  // look like a failure here.
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // The whole text must have been used up, so "5%" is refused. The value is stored after this
  // test, and a caller's default survives a failure.
  if (errno != 0 || *end != '\0' || !((zero_allowed ? v >= 0 : v > 0) && v <= 100)) return false;
  *value = v;
  return true;
}

bool Parser::chaos(const std::string& value, const std::string& where) {
  // SEED[:RATE]
  const std::size_t colon = value.find(':');
  const std::string seed_text = value.substr(0, colon);
  // Starts from the defaults of Chaos, so the rate keeps its default when no RATE follows the
  // seed. A later --chaos replaces seed and rate together.
  Chaos c;
  errno = 0;
  char* end = nullptr;
  // Base 0 takes C notation: 0x1F is 31, and 010 is 8. The digit test that follows matters because
  // strtoull would accept "-1" and wrap it to a huge number; errno catches a seed too large for 64
  // bits.
  c.seed = std::strtoull(seed_text.c_str(), &end, 0);
  if (seed_text.empty() || !std::isdigit(static_cast<unsigned char>(seed_text[0])) || errno != 0 ||
      *end != '\0')
    return fail_bool(where + " takes SEED[:RATE], SEED a whole number, not \"" +
                     line::printable(value) + "\"");
  if (colon != std::string::npos && !parse_percent(value.substr(colon + 1), &c.rate_percent))
    return fail_bool(where + ": RATE is a percentage above 0 up to 100, not \"" +
                     line::printable(value.substr(colon + 1)) + "\"");
  options_->scenario.chaos = c;
  return true;
}

bool Parser::chaos_faults(const std::string& value, const std::string& where) {
  // NAME[=PERCENT],... where "all" names every fault; later items win.
  std::array<double, kFaultCount> chosen{};
  // An empty list or a stray comma yields an empty item, which matches no fault name and is
  // refused below.
  for (const std::string& item : split_on(value, ',')) {
    if (item == "all") {
      // A negative entry means "use RATE" and is resolved in finish(). Since this overwrites the
      // whole array, "all" belongs first: "all,late=5" gives late 5 %, but "late=5,all" puts late
      // back to RATE.
      chosen.fill(-1);
      continue;
    }
    const std::size_t eq = item.find('=');
    const std::string name = item.substr(0, eq);
    const std::optional<Fault> f = find_fault(name);
    if (!f)
      return fail_bool(where + ": unknown fault \"" + line::printable(name) +
                       "\" (all, or one of " + fault_list() + ")");
    // A bare NAME follows RATE. Zero is allowed as an explicit percentage, so that "all,hangup=0"
    // can take one fault out again.
    double percent = -1;
    if (eq != std::string::npos && !parse_percent(item.substr(eq + 1), &percent, true))
      return fail_bool(where + " " + name + "=: a percentage from 0 to 100, not \"" +
                       line::printable(item.substr(eq + 1)) + "\"");
    chosen[static_cast<std::size_t>(*f)] = percent;
  }
  // Stored once the whole list has been read. A second --chaos-faults replaces the first list and
  // is not merged with it. Faults the list does not name keep the 0 they started with and are left
  // out.
  chaos_faults_ = chosen;
  return true;
}

bool Parser::own(const std::string& value, const std::string& where) {
  // KIND:BLOCK:DW:COUNT:INTERVAL_MS
  const std::vector<std::string> parts = split_on(value, ':');
  // Exactly five fields, none optional. For send:DB10:0:4:1000 they are the kind, block DB10, word
  // 0, 4 words and an interval of 1000 ms.
  if (parts.size() != 5)
    return fail_bool(where +
                     " takes send|fetch:BLOCK:DW:COUNT:INTERVAL_MS, e.g. send:DB10:0:4:1000");
  OwnTelegram t;
  if (parts[0] == "send") {
    t.fetch = false;
  } else if (parts[0] == "fetch") {
    t.fetch = true;
  } else {
    return fail_bool(where + ": the kind is send or fetch, not \"" + line::printable(parts[0]) +
                     "\"");
  }
  std::string rest;
  long n = 0;
  // The first call takes the area off the front and leaves the remainder in rest, which must then
  // be a number of its own. The range check makes the cast to a byte below lossless.
  if (!parse::block_area(parts[1], true, &t.area, &rest) ||
      !parse::unsigned_c_number(rest, 0, 255, &n))
    return fail_bool(where + ": the block is DB0 to DB255 or DX0 to DX255, not \"" +
                     line::printable(parts[1]) + "\"");
  t.dbnr = static_cast<std::uint8_t>(n);
  if (!number(where + " DW", parts[2], 0, 255, &n)) return false;
  t.dwnr = static_cast<std::uint8_t>(n);
  // One telegram: the controller's own jobs are short.
  if (!number(where + " COUNT", parts[3], 1, line::kMaxTelegramData / 2, &n)) return false;
  t.count = static_cast<std::uint16_t>(n);
  if (!number(where + " INTERVAL_MS", parts[4], 0, kMaxMs, &n)) return false;
  t.interval_ms = static_cast<std::uint32_t>(n);
  // There is room for one such telegram, so a later --own replaces an earlier one.
  options_->scenario.own = t;
  return true;
}

bool Parser::block_error(const std::string& value, const std::string& where) {
  const std::size_t eq = value.find('=');
  if (eq == std::string::npos) return fail_bool(where + " takes BLOCKS=NUMBER, e.g. DB100=0x0A");
  std::vector<BlockRange> ranges;
  std::string error;
  // Lengths are turned off: an error applies to blocks as a whole, so "DB100:256=0x0A" is refused.
  if (!parse_block_ranges(value.substr(0, eq), false, &ranges, &error))
    return fail_bool(where + ": " + error);
  long n = 0;
  // Starts at 1 because 0x00 is the number of a reaction without error.
  if (!number(where + " error number", value.substr(eq + 1), 1, 255, &n)) return false;
  // One entry for each range in the list, all with the same number, appended to those of earlier
  // --error settings.
  for (const BlockRange& r : ranges)
    options_->scenario.errors.push_back({r, static_cast<std::uint8_t>(n)});
  return true;
}

bool Parser::flag(const std::string& value, const std::string& where) {
  const std::size_t dot = value.find('.');
  long byte = 0, bit = 0;
  if (dot == std::string::npos || !parse::unsigned_c_number(value.substr(0, dot), 0, 254, &byte) ||
      !parse::unsigned_c_number(value.substr(dot + 1), 0, 7, &bit))
    return fail_bool(where + " takes BYTE.BIT (0 to 254, 0 to 7), not \"" + line::printable(value) +
                     "\"");
  // Packs the flag into one number with the bit in the low four binary digits: 10.3 becomes 10 *
  // 16 + 3 = 163. The largest, 254.7, gives 4071, well within 16 bits.
  options_->scenario.preset_flags.push_back(static_cast<std::uint16_t>(byte << 4 | bit));
  return true;
}

// Reads the host's rc-file for the settings that both ends of the line share. Keys that concern
// the host alone are recognised and passed over, so that one file can serve both programs; an
// unknown key is an error.
bool Parser::read_rc(const std::string& path) {
  rc::FileText file;
  if (!file.load(path.c_str())) return fail_bool(file.message());
  int line_number = 1;
  char piece[rc::kLinePiece + 1];
  bool ok = true;
  while (ok && file.next_piece(piece, sizeof piece)) {
    // A long line arrives in several pieces, and the newline in the last of them is what advances
    // the line number. It is looked for before rc::split gets the buffer, which it takes as
    // writable.
    const bool line_ends = std::strchr(piece, '\n') != nullptr;
    char* tokens[rc::kMaxTokens];
    const int count = rc::split(piece, tokens, rc::kMaxTokens);
    const std::string at = path + " line " + std::to_string(line_number) + ": ";
    if (count > 0 && !rc::is_comment(tokens[0])) {
      const std::optional<rc::Key> key = rc::find_key(tokens[0]);
      // A key without a value gets an empty one, so that a missing value and a bad one are judged
      // by the same check.
      const std::string value = count >= 2 ? tokens[1] : "";
      if (!key) {
        ok = fail_bool(at + "unknown key " + line::printable(tokens[0]));
      } else if (*key == rc::Key::kMmode || *key == rc::Key::kDebug || *key == rc::Key::kMaxtrans) {
        // The priority is the simulator's own (two partners must differ),
        // the server's debug level means nothing here, and MAXTRANS limits
        // what the host sends: a controller's FETCH replies are full
        // telegrams whatever the host's limit.
      } else if (*key == rc::Key::kIoDebug) {
        // Goes through a probe because the level belongs in trace_level and not in the line
        // settings. The value is checked even when --trace-level has already decided, so a mistake
        // in the file is still reported.
        line::LineSettings probe;
        std::string error;
        if (!line::apply_line_setting(*key, value, &probe, &error))
          ok = fail_bool(at + error);
        else if (!trace_level_given_)
          options_->trace_level = probe.io_debug;
      } else if (line::is_line_key(*key)) {
        std::string error;
        // Written straight into the options. That is right because finish() calls this before it
        // applies the command line's settings.
        if (!line::apply_line_setting(*key, value, &options_->line, &error))
          ok = fail_bool(at + error);
        if (*key == rc::Key::kQvz) qvz_given_ = true;
      }
      // PORT, SHMNAME and CLIENTDEBUG belong to the host's side.
    }
    if (line_ends) ++line_number;
  }
  return ok;
}

// Runs at the moment --scenario is met, so its lines take effect at that place among the options:
// a single-valued setting given later on the command line replaces the file's, and one given
// earlier is replaced by it.
bool Parser::read_scenario(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr)
    return fail_bool("cannot read scenario file " + path + ": " + std::strerror(errno));
  char text[1024];
  int line_number = 0;
  bool ok = true;
  while (ok && std::fgets(text, sizeof text, file) != nullptr) {
    ++line_number;
    std::string line = text;
    // A '#' starts a comment wherever it stands, even in the middle of a value.
    if (const std::size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    // The carriage return counts as blank, so files with CRLF line ends read the same.
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!line.empty() && blank(line.back())) line.pop_back();
    std::size_t start = 0;
    while (start < line.size() && blank(line[start])) ++start;
    line = line.substr(start);
    if (line.empty()) continue;
    const std::string at = path + " line " + std::to_string(line_number);
    std::size_t end = 0;
    while (end < line.size() && !blank(line[end])) ++end;
    const std::string name = line.substr(0, end);
    std::size_t value_start = end;
    while (value_start < line.size() && blank(line[value_start])) ++value_start;
    // Everything after the name and the blanks behind it, inner blanks included. The end of the
    // line was trimmed above, so this is empty exactly when no value was given.
    const std::string value = line.substr(value_start);
    const Option* option = find(name);
    // Options that are not scenario settings are refused even though the table knows them. As
    // --scenario is one of those, a scenario file cannot read another or itself.
    if (option == nullptr || option->kind != Kind::kScenario) {
      ok = fail_bool(at + ": \"" + line::printable(name) + "\" is not a scenario setting");
    } else if (option->takes_value == value.empty()) {
      // The comparison above catches two mistakes at once: a setting that needs a value and has
      // none, and one that takes none and has one.
      ok = fail_bool(at + ": " + name +
                     (option->takes_value ? " needs a value" : " takes no value"));
    } else {
      ok = apply(*option, value, at + ": " + name);
    }
  }
  // Mistakes end the loop through ok instead of returning, so this close is reached after a bad
  // line too.
  std::fclose(file);
  return ok;
}

// Runs once, after a command line without mistakes, and settles what depends on several options
// together. The steps build on each other, so their order matters.
bool Parser::finish() {
  if (options_->mode == LineMode::kNone)
    return fail_bool("name the line: --device PATH, --pty LINK or --listen [HOST:]PORT");
  // Has to come before the loop over the command line's settings, which would otherwise be
  // overwritten by the file.
  if (!rc_file_.empty() && !read_rc(rc_file_)) return false;
  for (const auto& [key, value] : overrides_) {
    std::string error;
    line::apply_line_setting(key, value, &options_->line, &error);  // checked when given
    if (key == rc::Key::kQvz) qvz_given_ = true;
  }
  // Must follow both sources of QVZ, because it depends on whether either of them gave a value.
  line::apply_procedure_qvz(options_->procedure, qvz_given_, &options_->line);
  // Checked here and not in the handler, since --chaos may come after --chaos-faults.
  if (chaos_faults_ && !options_->scenario.chaos) return fail_bool("--chaos-faults needs --chaos");
  if (options_->scenario.chaos) {
    Chaos& c = *options_->scenario.chaos;
    for (std::size_t i = 0; i < kFaultCount; ++i) {
      const auto f = static_cast<Fault>(i);
      // Without a list every fault follows RATE. With RATE 2 and "all,late=5,hangup=0", late gets
      // 5, hangup 0, hangup-wait 0.2 and the others 2. A percentage given by name is used as it
      // stands, for hang-ups as well, without the division by ten.
      const double named = chaos_faults_ ? (*chaos_faults_)[i] : -1;
      if (named >= 0) {  // its own chance; 0 leaves it out
        c.fault_percent[i] = named;
      } else if (f == Fault::kHangup || f == Fault::kHangupWait) {
        // A hang-up strikes a tenth as often as the rest: each takes the
        // line away for a while.
        c.fault_percent[i] = c.rate_percent / 10;
      } else {
        c.fault_percent[i] = c.rate_percent;
      }
    }
  }
  return true;
}

// The one list behind the command line and the scenario files. The handlers capture nothing and
// get the parser as an argument, which lets a single static table serve any Parser; being written
// inside a member function, they may use its private members.
const std::vector<Parser::Option>& Parser::table() {
  using P = Parser;
  using S = const std::string&;
  static const std::vector<Option> options = {
      {"help", false, Kind::kHelp, nullptr},
      {"version", false, Kind::kVersion, nullptr},
      {"device", true, Kind::kGeneral,
       [](P& p, S v, S w) { return p.set_mode(LineMode::kDevice, &p.options_->device, v, w); }},
      {"pty", true, Kind::kGeneral,
       [](P& p, S v, S w) { return p.set_mode(LineMode::kPty, &p.options_->pty_link, v, w); }},
      {"listen", true, Kind::kGeneral,
       [](P& p, S v, S w) { return p.set_mode(LineMode::kListen, &p.options_->listen, v, w); }},
      {"rc", true, Kind::kGeneral,
       [](P& p, S v, S) {
         // Remembered for finish(); a file that cannot be read is therefore reported after
         // mistakes in the options themselves.
         p.rc_file_ = v;
         return true;
       }},
      {"baud", true, Kind::kLine,
       [](P& p, S v, S w) { return p.line_setting(rc::Key::kBaud, v, w); }},
      {"parity", true, Kind::kLine,
       [](P& p, S v, S w) { return p.line_setting(rc::Key::kParity, v, w); }},
      {"flow", true, Kind::kLine,
       [](P& p, S v, S w) { return p.line_setting(rc::Key::kFlow, v, w); }},
      {"zvz", true, Kind::kLine,
       [](P& p, S v, S w) { return p.line_setting(rc::Key::kZvz, v, w); }},
      {"qvz", true, Kind::kLine,
       [](P& p, S v, S w) { return p.line_setting(rc::Key::kQvz, v, w); }},
      {"bwz", true, Kind::kLine,
       [](P& p, S v, S w) { return p.line_setting(rc::Key::kBwz, v, w); }},
      {"tds", true, Kind::kLine,
       [](P& p, S v, S w) { return p.line_setting(rc::Key::kTds, v, w); }},
      {"tdr", true, Kind::kLine,
       [](P& p, S v, S w) { return p.line_setting(rc::Key::kTdr, v, w); }},
      {"maxtrans", true, Kind::kLine,
       [](P& p, S v, S w) { return p.line_setting(rc::Key::kMaxtrans, v, w); }},
      {"priority", true, Kind::kGeneral,
       [](P& p, S v, S w) {
         if (v == "low") {
           p.options_->priority = line::Priority::kLow;
         } else if (v == "high") {
           p.options_->priority = line::Priority::kHigh;
         } else {
           return p.fail_bool(w + " takes low or high, not \"" + line::printable(v) + "\"");
         }
         return true;
       }},
      {"3964", false, Kind::kGeneral,
       [](P& p, S, S) {
         p.options_->procedure = line::Procedure::k3964;
         return true;
       }},
      {"blocks", true, Kind::kGeneral,
       [](P& p, S v, S w) {
         // Parsed here just to report a mistake at once. The ranges are dropped, and the text is
         // what the options carry on.
         std::vector<BlockRange> ranges;
         std::string error;
         if (!parse_block_ranges(v, true, &ranges, &error)) return p.fail_bool(w + ": " + error);
         p.options_->blocks = v;
         return true;
       }},
      {"preset", true, Kind::kGeneral,
       [](P& p, S v, S) {
         p.options_->preset_file = v;
         return true;
       }},
      {"dump", true, Kind::kGeneral,
       [](P& p, S v, S) {
         p.options_->dump_file = v;
         return true;
       }},
      {"trace", true, Kind::kGeneral,
       [](P& p, S v, S) {
         p.options_->trace_file = v;
         return true;
       }},
      {"ack-log", true, Kind::kGeneral,
       [](P& p, S v, S w) {
         if (v.empty()) return p.fail_bool(w + " needs a file name");
         p.options_->ack_log = v;
         return true;
       }},
      {"host-log", true, Kind::kGeneral,
       [](P& p, S v, S w) {
         if (v.empty()) return p.fail_bool(w + " needs a file name");
         p.options_->host_log = v;
         return true;
       }},
      {"trace-level", true, Kind::kGeneral,
       [](P& p, S v, S w) {
         long n = 0;
         if (!p.number(w, v, 0, 10, &n)) return false;
         p.options_->trace_level = static_cast<int>(n);
         // Tells read_rc() to leave the level alone, whatever IODEBUG says.
         p.trace_level_given_ = true;
         return true;
       }},
      {"baud-pace", false, Kind::kGeneral,
       [](P& p, S, S) {
         p.options_->baud_pace = true;
         return true;
       }},
      {"verbose", false, Kind::kGeneral,
       [](P& p, S, S) {
         p.options_->verbose = true;
         return true;
       }},
      {"scenario", true, Kind::kGeneral, [](P& p, S v, S) { return p.read_scenario(v); }},
      // Scenario settings: on the command line and in a scenario file alike.
      {"delay-ms", true, Kind::kScenario,
       [](P& p, S v, S w) {
         long n = 0;
         if (!p.number(w, v, 0, kMaxMs, &n)) return false;
         p.options_->scenario.delay_ms = static_cast<std::uint32_t>(n);
         return true;
       }},
      {"error", true, Kind::kScenario, [](P& p, S v, S w) { return p.block_error(v, w); }},
      {"count-reads", true, Kind::kScenario,
       [](P& p, S v, S w) {
         // BLOCK:DW, e.g. DB10:DW0 (D10:0 too); additive.
         const std::string text = v;
         const std::size_t colon = text.find(':');
         std::vector<BlockRange> ranges;
         std::string error;
         long dw = -1;
         // Without a colon the word stays empty and the test below refuses the whole text. The
         // "DW" in front is optional, so DB10:DW0 and DB10:0 mean the same word.
         std::string word = colon == std::string::npos ? "" : text.substr(colon + 1);
         if (word.rfind("DW", 0) == 0) word = word.substr(2);
         if (colon == std::string::npos ||
             !parse_block_ranges(text.substr(0, colon), false, &ranges, &error) ||
             ranges.size() != 1 || ranges[0].first != ranges[0].last ||
             !parse::unsigned_c_number(word, 0, 2047, &dw))
           return p.fail_bool(w + " takes BLOCK:DW, e.g. DB10:DW0, not \"" + text + "\"");
         // The checks above leave exactly one block: a list such as DB10,DB11 fails on the number
         // of ranges, and DB10-12 on first and last being different. That is why first alone is
         // stored here.
         p.options_->scenario.count_reads.push_back(
             {ranges[0].area, ranges[0].first, static_cast<int>(dw)});
         return true;
       }},
      {"stop", false, Kind::kScenario,
       [](P& p, S, S) {
         p.options_->scenario.stop = true;
         return true;
       }},
      {"flag-ms", true, Kind::kScenario,
       [](P& p, S v, S w) {
         long n = 0;
         if (!p.number(w, v, 0, kMaxMs, &n)) return false;
         p.options_->scenario.flag_ms = static_cast<std::uint32_t>(n);
         return true;
       }},
      {"flag", true, Kind::kScenario, [](P& p, S v, S w) { return p.flag(v, w); }},
      {"own", true, Kind::kScenario, [](P& p, S v, S w) { return p.own(v, w); }},
      {"fault", true, Kind::kScenario, [](P& p, S v, S w) { return p.fault(v, w); }},
      {"late-ms", true, Kind::kScenario,
       [](P& p, S v, S w) {
         long n = 0;
         if (!p.number(w, v, 0, kMaxMs, &n)) return false;
         p.options_->scenario.late_ms = static_cast<std::uint32_t>(n);
         return true;
       }},
      {"hangup-ms", true, Kind::kScenario,
       [](P& p, S v, S w) {
         long n = 0;
         if (!p.number(w, v, 0, kMaxMs, &n)) return false;
         p.options_->scenario.hangup_ms = static_cast<std::uint32_t>(n);
         return true;
       }},
      {"slow-ms", true, Kind::kScenario,
       [](P& p, S v, S w) {
         long n = 0;
         if (!p.number(w, v, 0, kMaxMs, &n)) return false;
         p.options_->scenario.slow_ms = static_cast<std::uint32_t>(n);
         return true;
       }},
      {"host-reaction-ms", true, Kind::kScenario,
       [](P& p, S v, S w) {
         long n = 0;
         // Zero is refused here, unlike the scenario's other times, whose range starts at 0.
         if (!p.number(w, v, 1, kMaxMs, &n)) return false;
         p.options_->scenario.host_reaction_ms = static_cast<std::uint32_t>(n);
         return true;
       }},
      {"chaos", true, Kind::kScenario, [](P& p, S v, S w) { return p.chaos(v, w); }},
      {"host-send", true, Kind::kScenario, [](P& p, S v, S w) { return p.host_job(v, false, w); }},
      {"host-fetch", true, Kind::kScenario, [](P& p, S v, S w) { return p.host_job(v, true, w); }},
      {"host-moment", true, Kind::kScenario,
       [](P& p, S v, S w) {
         if (v == "any") {
           // One switch for all host jobs, whichever of them were given before or after it.
           p.options_->scenario.host_at_wait = false;
         } else if (v == "wait") {
           p.options_->scenario.host_at_wait = true;
         } else {
           return p.fail_bool(w + " takes any or wait, not \"" + line::printable(v) + "\"");
         }
         return true;
       }},
      {"chaos-faults", true, Kind::kScenario, [](P& p, S v, S w) { return p.chaos_faults(v, w); }},
  };
  return options;
}

}  // namespace

// The index test covers a value outside the enumeration, such as a cast number, which gives "?"
// instead of a read past the array.
const char* fault_name(Fault fault) {
  const auto index = static_cast<std::size_t>(fault);
  return index < kFaultCount ? kFaultNames[index] : "?";
}

// Exact, case-sensitive match; nullopt for anything else, the empty name included. Callers turn
// that into a message listing the valid names.
std::optional<Fault> find_fault(const std::string& name) {
  for (std::size_t i = 0; i < kFaultCount; ++i)
    if (name == kFaultNames[i]) return static_cast<Fault>(i);
  return std::nullopt;
}

// Reads a list of data blocks for --blocks, --error and --count-reads, so that all three accept
// the same notation. True leaves the error string alone. Lengths are accepted for --blocks, where
// they size the memory, and refused for the other two.
bool parse_block_ranges(const std::string& text, bool lengths_allowed,
                        std::vector<BlockRange>* ranges, std::string* error) {
  parse::BlockListForm form;
  form.lowest = 0;
  form.highest = 255;
  form.two_letters = true;
  form.c_numbers = true;
  form.lengths = lengths_allowed;
  form.most_words = kMaxBlockWords;
  form.default_words = kDefaultBlockWords;
  parse::BlockListError why;
  if (parse::block_list(text, form, ranges, &why)) return true;
  // Quotes the entry that failed, made printable first because it is raw user input.
  const std::string item = "\"" + line::printable(why.item) + "\" ";
  switch (why.fault) {
    case parse::BlockListFault::kEmpty:
      *error = "no data blocks named";
      break;
    // The example with a length is shown only where a length would be accepted.
    case parse::BlockListFault::kNotABlock:
      *error = item + "is not a data block (D100, DB100, X5, DX2-9" +
               (lengths_allowed ? ", D100:256" : "") + ")";
      break;
    case parse::BlockListFault::kNoLength:
      *error = item + "takes no length here";
      break;
    case parse::BlockListFault::kBadLength:
      *error = item + "has no length from 1 to " + std::to_string(kMaxBlockWords) + " words";
      break;
    case parse::BlockListFault::kBadNumber:
      *error = item + "has no number from 0 to 255";
      break;
    case parse::BlockListFault::kBadRange:
      *error = item + "has no range FIRST-LAST within 0 to 255";
      break;
    case parse::BlockListFault::kNone:
      break;
  }
  return false;
}

// Creates a Parser for this one call. For kUsageError the reason is in the error string, and the
// options may already hold the settings that came before the mistake, so they should not be used.
// For help and version no reason is stored.
ParseResult parse_options(int argc, char* const argv[], PlcsimOptions* options,
                          std::string* error) {
  return Parser(options, error).run(argc, argv);
}

// Written by hand, separately from table(), kFaultNames and the defaults. A new option, a new
// fault or a changed default such as kDefaultBlockWords has to be repeated here, as nothing ties
// the text to them.
const char* usage_text() {
  return "usage: rk512_plcsim --pty LINK|--device PATH|--listen [HOST:]PORT [options]\n"
         "\n"
         "A controller on a 3964R line with RK512 telegrams, for trying and testing a\n"
         "host without hardware: it answers FETCH and SEND from data blocks in memory,\n"
         "starts telegrams of its own, and misbehaves on purpose when asked to.\n"
         "SIGTERM or SIGINT ends it; SIGUSR1 prints its counts.\n"
         "\n"
         "the line (one of):\n"
         "  --device PATH        a serial device\n"
         "  --pty LINK           a pseudo-terminal of its own; LINK becomes a symlink to\n"
         "                       its slave, and a line \"ready pty LINK SLAVE\" follows\n"
         "  --listen [HOST:]PORT TCP, as a serial device server (HOST default 127.0.0.1;\n"
         "                       PORT 0 takes a free one); \"ready tcp HOST:PORT\" follows\n"
         "\n"
         "line settings (defaults as the server's):\n"
         "  --rc FILE            BAUD, PARITY, FLOW, ZVZ, QVZ, BWZ, TDS, TDR and IODEBUG\n"
         "                       from an rc-file (MMODE and MAXTRANS never)\n"
         "  --baud N             300 to 115200 (default 9600)\n"
         "  --parity E|O|N       default E\n"
         "  --flow none|rtscts   default none\n"
         "  --zvz MS             character gap (default 220)\n"
         "  --qvz MS             acknowledgement delay (default 2000)\n"
         "  --bwz MS             block wait after a NAK (default 4000)\n"
         "  --tds N              set-up attempts (default 6)\n"
         "  --tdr N              transmission attempts (default 6)\n"
         "  --maxtrans BYTES     data bytes per FETCH reply (default 128; less: replies\n"
         "                       a host refuses as short, for trying it)\n"
         "  --priority low|high  its priority in an initialisation conflict (default\n"
         "                       high; must differ from the host's)\n"
         "  --3964               plain 3964: no BCC, QVZ 550 ms unless given\n"
         "  --baud-pace          pace output at the baud rate against absolute deadlines,\n"
         "                       and take input no faster (11 bits a character with\n"
         "                       parity, 10 without)\n"
         "\n"
         "memory:\n"
         "  --blocks LIST        data blocks that exist, e.g. DB100,DX2-9:256 (words,\n"
         "                       default 2048); default every DB and DX from 2 to 255\n"
         "  --preset FILE        words to load at start (lines: DB100 0 1 2 0x1234 ...)\n"
         "  --dump FILE          write the data blocks in the same form at exit\n"
         "\n"
         "scenario (also as lines NAME VALUE in a file):\n"
         "  --scenario FILE      read scenario settings from FILE\n"
         "  --delay-ms MS        every reaction goes out MS later\n"
         "  --error BLOCKS=NUM   answer jobs on BLOCKS with RK512 error NUM, e.g. DB100=0x0A\n"
         "  --count-reads BLOCK:DW\n"
         "                       the word counts the FETCH jobs that read it: each adds\n"
         "                       1 before it reads, e.g. DB10:DW0 (may be repeated)\n"
         "  --stop               the CPU is in STOP: every job gets 0x2A\n"
         "  --flag-ms MS         a coordination flag a job sets stays set MS (default\n"
         "                       1000); a job naming a flag still set gets 0x32\n"
         "  --flag BYTE.BIT      a flag set at start\n"
         "  --own KIND:BLOCK:DW:COUNT:INTERVAL_MS\n"
         "                       a telegram of its own (send or fetch) at an interval\n"
         "  --fault NAME[=N]     for the next N occurrences (default 1): nak-stx, no-dle,\n"
         "                       bad-bcc, dle-doubling, char-gap, collision, late,\n"
         "                       duplicate, garbage, hangup, mute, nak-block, slow-dle,\n"
         "                       slow-end-dle, hangup-wait, own-wait\n"
         "  --late-ms MS         how late a late reaction is (default reaction time + 1 s)\n"
         "  --hangup-ms MS       how long a hang-up keeps its end away (default 1000)\n"
         "  --slow-ms MS         how late a slow DLE is (default QVZ + QVZ/10)\n"
         "  --chaos SEED[:RATE]  faults at random: each strikes at an occurrence with\n"
         "                       the chance RATE % (default 1; hang-ups a tenth of\n"
         "                       it), drawn from SEED; late answers fall around the\n"
         "                       host's reaction time and QVZ\n"
         "  --chaos-faults LIST  the faults --chaos may draw (default all), each\n"
         "                       NAME or NAME=PERCENT, or all; later items win, e.g.\n"
         "                       late=5,nak-stx,mute or all,late=5,hangup=0\n"
         "  --host-reaction-ms MS\n"
         "                       the host's reaction time (default that of the baud rate)\n"
         "  --host-send BLOCK:DW:COUNT:INTERVAL_MS[:BYTE.BIT]\n"
         "                       SEND a data set to the host's block at an interval\n"
         "                       (word 0 a sequence number, the last a check), with a\n"
         "                       coordination flag if given; refused, the same data set\n"
         "                       goes again; e.g. DB200:DW0:64:100:10.3 (repeatable)\n"
         "  --host-fetch BLOCK:DW:COUNT:INTERVAL_MS[:BYTE.BIT]\n"
         "                       FETCH words of the host's block at an interval\n"
         "                       (repeatable); COUNT up to the block's end at DW2047\n"
         "  --host-moment any|wait\n"
         "                       when those jobs go: at their time (default), or held\n"
         "                       for the host's next command and sent while it waits\n"
         "                       for its reaction (at most an interval longer)\n"
         "\n"
         "output:\n"
         "  --trace FILE         the line trace, as the server writes it\n"
         "  --ack-log FILE       a line for each SEND job answered with 0x00 in whole:\n"
         "                       AREA DBNR DWNR COUNT HASH\n"
         "  --host-log FILE      a line for each data set of --host-send the host\n"
         "                       answered with 0x00: AREA DBNR DWNR COUNT SEQUENCE\n"
         "  --trace-level N      1 telegrams and timeouts, 2 bytes too (default 2)\n"
         "  --verbose            each telegram and event on standard error\n"
         "  --help               show this text (also -h)\n"
         "  --version            show the version\n"
         "\n"
         "Exit status:\n"
         "  0  ended by SIGTERM or SIGINT\n"
         "  1  the line, the trace or the dump file could not be used\n"
         "  2  a mistake on the command line or in a file it reads\n";
}

}  // namespace rk512::plcsim
