/*
 * Turns the command line into a ServerOptions, or into a request for help or version, or into a
 * refusal with its reason. The Parser's constructor registers the options with callbacks, and
 * run() prepares the arguments, lets CLI11 call those callbacks, and then makes the checks that
 * need the whole line. Callbacks write straight into the caller's ServerOptions, so a refused line
 * can leave it partly filled. A refused value travels from refuse() through value_option() to
 * take(), which throws an Outcome that run() turns back into a result.
 */
#include "options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>
#include <vector>

#include "option_blocks.h"
#include "parse_numbers.h"
#include "usage_error.h"

namespace rk512::server {

namespace {

// Read and write for owner and group; --shm-mode must contain all of these bits.
constexpr mode_t kMinimumMode = 0660;

// Thrown from an option's callback to end the parse at that option: a
// refusal (the reason is in the parser's error) or --help or --version.
struct Outcome {
  ParseResult result;
};

// CLI11 recognises the options and their values, each option's callback
// runs as the option comes, so that the first mistake on the line is the one
// reported; the checks and their wording are this program's own.
class Parser {
 public:
  // The pointers are kept, not copied, and the callbacks registered here write through them during
  // run(), so both targets must outlive the Parser.
  Parser(ServerOptions* options, std::string* error) : options_(options), error_(error) {
    app_.set_help_flag();  // --help and --version are options of ours, taken in order
    app_.allow_extras();   // an unknown option gets the program's own wording
    // CLI11 copies these defaults into an option when it is added, so this has to come before the
    // options below. A repeated option is allowed and the last one wins, but each occurrence is
    // checked as it comes: "--max-blocks 99 --max-blocks 5" is refused at 99.
    app_.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    outcome("-h,--help", ParseResult::kHelp);
    outcome("--version", ParseResult::kVersion);
    flag("--simulate", &options_->simulate, true);
    flag("--check-port", &options_->check_port, true);
    flag("--verbose", &options_->verbose, true);
    flag("--sim-stop", &options_->sim.stop, true);
    flag("--3964", &options_->line.plain_3964, true);
    flag("--no-nak-before-retry", &options_->line.nak_before_retry, false);
    flag("--yield-not-counted", &options_->line.yielded_attempt_counts, false);
    // A new option with a value needs its name here and a branch in value_option(); with the name
    // alone it would be accepted and have no effect.
    for (const char* name :
         {"--pidfile", "--max-blocks", "--shm-mode", "--sim-blocks", "--host-blocks",
          "--host-store", "--sim-delay-ms", "--reaction-time", "--late-reaction-guard",
          "--line-wait", "--merge-window", "--merge-waste", "--merge-limit", "--trace", "--dx-send",
          "--own-telegram-error"}) {
      // The callback runs later, in run(), so it captures its own copy of the name rather than the
      // loop's variable.
      const std::string option = name;
      value_names_.insert(option);
      app_.add_option_function<std::string>(
              name, [this, option](const std::string& value) { take(value_option(option, value)); })
          ->trigger_on_parse();
    }
    // RCFILE, and everything after "--".
    app_.add_option("RCFILE", positionals_);
  }

  // Expects argv[0] to be the program's name and starts after it. The result is kRun only when the
  // line was accepted as a whole; on kUsageError the reason is in *error_.
  ParseResult run(int argc, char* const argv[]) {
    // "--" ends the options: what follows is RCFILE as it is, past the parser.
    std::vector<std::string> args;
    int i = 1;
    // The first "--" ends this loop even where an option still wants its value: with "--pidfile --
    // x", --pidfile is left without one.
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
      const std::string arg = argv[i];
      // "--NAME=" gives NAME an empty value, which the parser would take
      // from the next argument instead.
      if (arg.size() > 3 && arg.rfind("--", 0) == 0 && arg.back() == '=' &&
          value_names_.count(arg.substr(0, arg.size() - 1)) != 0) {
        // "--trace=" becomes "--trace" and an empty argument, so value_option() sees the empty
        // text and answers "--trace needs a file name".
        args.push_back(arg.substr(0, arg.size() - 1));
        args.emplace_back();
      } else if (arg.size() > 3 && arg.rfind("--", 0) == 0 && arg.back() == '=' &&
                 app_.get_option_no_throw(arg.substr(0, arg.size() - 1)) != nullptr) {
        // "--simulate=" ends here. An unknown name such as "--bogus=" passes both tests, goes to
        // the parser as it is and is reported below as an unknown option.
        return fail(arg.substr(0, arg.size() - 1) + " takes no value");  // a flag
      } else {
        args.push_back(arg);
      }
    }
    // Without "--", i equals argc and i + 1 would point past the end of the array, hence the
    // min(); the tail is then empty. For "rk512_server --verbose -- rc", i is 2 and the tail is
    // "rc".
    const std::vector<std::string> tail(argv + std::min(i + 1, argc), argv + argc);
    std::reverse(args.begin(), args.end());  // the parser takes them from the back
    try {
      app_.parse(args);
    } catch (const Outcome& o) {
      // Help, version or a refused value. The checks further down are skipped, so --help works
      // without an RCFILE.
      return o.result;
    } catch (const CLI::ArgumentMismatch& e) {
      // ArgumentMismatch derives from ParseError, so its handler has to stand first to be reached.
      return fail(rk512::value_mismatch_text(e.what()));
    } catch (const CLI::ParseError& e) {
      return fail(e.what());
    }
    // allow_extras() collects unknown options instead of throwing, so they are looked for here.
    // The message leaves out the value of a long option: "--bogus=5" is reported as "--bogus",
    // while "-x=5" is shown whole. A lone "-" is not taken for an option.
    for (const std::string& extra : app_.remaining())
      if (extra.size() > 1 && extra[0] == '-')
        return fail("unknown option " + extra.substr(0, extra.rfind("--", 0) == 0
                                                            ? extra.find('=')
                                                            : std::string::npos));
    // Added after the search for unknown options, so "-- -odd.rc" gives a file name that begins
    // with a dash. Names from before the "--" count as well: "a.rc -- b.rc" is refused as more
    // than one RCFILE.
    positionals_.insert(positionals_.end(), tail.begin(), tail.end());
    if (positionals_.size() > 1) return fail("more than one RCFILE: " + positionals_[1]);
    if (positionals_.empty()) return fail("missing RCFILE");
    options_->rc_file = positionals_[0];
    // Options may come in any order, so conflicts between two of them can be judged only now,
    // after the whole line has been read.
    if (options_->check_port && options_->simulate)
      return fail("--check-port checks the line at PORT: not with --simulate, which has none");
    // A blank --host-blocks value is refused in value_option(), so a list accepted there is not
    // empty here.
    if (!options_->host_store.empty() && options_->host_block_list.empty())
      return fail("--host-store keeps host blocks: name them with --host-blocks");
    return ParseResult::kRun;
  }

 private:
  // Registers a flag that ends the parse with the given result. Outcome is not a CLI11 error; it
  // passes through the parser up to run(), and what stands after the flag is not looked at.
  void outcome(const char* names, ParseResult result) {
    app_.add_flag_callback(names, [result] { throw Outcome{result}; })
        ->disable_flag_override()
        ->trigger_on_parse();
  }

  // Registers a flag that stores a fixed value, so that options with a negative sense can clear a
  // field: --no-nak-before-retry stores false in nak_before_retry. The callback keeps the target's
  // address. With the override disabled, "--simulate=false" is a mismatch error and does not
  // switch the flag off.
  void flag(const char* name, bool* target, bool value) {
    app_.add_flag_callback(name, [target, value] { *target = value; })
        ->disable_flag_override()
        ->trigger_on_parse();
  }

  // Ends the parse at a refused value.
  void take(bool accepted) {
    // refuse() has already stored the reason, so only the result travels with the exception.
    if (!accepted) throw Outcome{ParseResult::kUsageError};
  }

  // Checks one value and stores it; false means refused, with the reason set and the option's
  // field unchanged. Numbers are parsed into a local and copied only after their range check, and
  // the upper bounds used here fit the types they are cast to. The bounds also stand as text in
  // the messages and in usage_text(), so change them together.
  bool value_option(const std::string& name, const std::string& text) {
    const char* value = text.c_str();
    long number = 0;
    if (name == "--pidfile") {
      if (*value == '\0') return refuse("--pidfile needs a file name");
      options_->pidfile = value;
    } else if (name == "--max-blocks") {
      if (!parse::c_number(value, 10, 0, shm::kBlockCount, &number))
        return refuse("--max-blocks takes a number from 0 to 64, not " + text);
      options_->max_blocks = static_cast<int>(number);
    } else if (name == "--shm-mode") {
      if (!parse::c_number(value, 8, 0, 0777, &number))
        return refuse("--shm-mode takes an octal mode up to 0777, not " + text);
      // 0640 & 0660 is 0640, so 0640 is refused because the group could not write; 0664 keeps both
      // bits of owner and group and passes.
      if ((static_cast<mode_t>(number) & kMinimumMode) != kMinimumMode)
        return refuse("--shm-mode may only widen 0660, not narrow it: " + text);
      options_->shm_mode = static_cast<mode_t>(number);
    } else if (name == "--sim-blocks") {
      // Stored as text without a check at this point, unlike --host-blocks below.
      options_->sim.blocks = text;
    } else if (name == "--host-blocks") {
      // Parsed only to refuse a bad list while the command line is read; the ranges are dropped
      // and the text is what the options carry on.
      std::vector<BlockRange> ranges;
      std::string reason;
      if (is_blank(value)) return refuse("--host-blocks needs a list of blocks, e.g. D200-209,X5");
      if (!parse_block_list(value, "--host-blocks", &ranges, &reason)) return refuse(reason);
      options_->host_block_list = text;
    } else if (name == "--host-store") {
      if (*value == '\0') return refuse("--host-store needs a file name");
      options_->host_store = text;
    } else if (name == "--sim-delay-ms") {
      if (!parse::c_number(value, 10, 0, 3600000, &number))
        return refuse("--sim-delay-ms takes a number of milliseconds, not " + text);
      options_->sim.delay_ms = static_cast<int>(number);
    } else if (name == "--reaction-time") {
      if (!parse::c_number(value, 10, 1, 600000, &number))
        return refuse("--reaction-time takes a number of milliseconds from 1 to 600000, not " +
                      text);
      options_->line.reaction_ms = static_cast<int>(number);
    } else if (name == "--late-reaction-guard") {
      if (!parse::c_number(value, 10, 0, 600000, &number))
        return refuse(
            "--late-reaction-guard takes a number of milliseconds from 0 to 600000, not " + text);
      options_->line.late_reaction_guard_ms = static_cast<int>(number);
    } else if (name == "--line-wait") {
      if (!parse::c_number(value, 10, 0, 600000, &number))
        return refuse("--line-wait takes a number of milliseconds from 0 to 600000, not " + text);
      options_->line.line_wait_ms = static_cast<int>(number);
    } else if (name == "--merge-window") {
      if (!parse::c_number(value, 10, 0, 60000, &number))
        return refuse("--merge-window takes a number of milliseconds from 0 to 60000, not " + text);
      options_->merge.window = std::chrono::milliseconds(number);
    } else if (name == "--merge-waste") {
      if (!parse::c_number(value, 10, 0, 2047, &number))
        return refuse("--merge-waste takes a number of words from 0 to 2047, not " + text);
      options_->merge.waste_words = static_cast<int>(number);
    } else if (name == "--merge-limit") {
      if (!parse::c_number(value, 10, 1, 2048, &number))
        return refuse("--merge-limit takes a number of words from 1 to 2048, not " + text);
      options_->merge.limit_words = static_cast<int>(number);
    } else if (name == "--trace") {
      if (*value == '\0') return refuse("--trace needs a file name");
      options_->line.trace_file = text;
    } else if (name == "--dx-send") {
      // The comparison is exact, so "ax" is refused, and dx_form then keeps its earlier value.
      if (text == "AX") {
        options_->line.dx_form = line::DxSendForm::kAX;
      } else if (text == "OX") {
        options_->line.dx_form = line::DxSendForm::kOX;
      } else if (text == "OD") {
        options_->line.dx_form = line::DxSendForm::kOD;
      } else {
        return refuse("--dx-send takes AX, OX or OD, not " + text);
      }
    } else if (name == "--own-telegram-error") {
      // Decimal or 0x hex; 0 would promise data that this side does not have.
      if (!parse::c_number(value, 0, 1, 255, &number))
        return refuse(
            "--own-telegram-error takes an RK512 error number from 1 to 255 (0x01 to "
            "0xFF), not " +
            text);
      // 255 is the largest value that fits the byte; "0x14" and "20" both store 20.
      options_->line.own_telegram_error = static_cast<std::uint8_t>(number);
    }
    return true;
  }

  // Returns false so that a branch of value_option() can store the reason and leave in one
  // statement.
  bool refuse(const std::string& reason) {
    *error_ = reason;
    return false;
  }

  // The counterpart of refuse() for run(), which returns a result directly instead of throwing.
  ParseResult fail(const std::string& reason) {
    *error_ = reason;
    return ParseResult::kUsageError;
  }

  CLI::App app_{"", "rk512_server"};
  ServerOptions* options_;
  std::string* error_;
  // CLI11 fills this during the parse. It is a list, not a single string, so that a second file
  // name can be reported by run().
  std::vector<std::string> positionals_;
  // Lets run() tell "--NAME=" of an option with a value from that of a flag.
  std::set<std::string> value_names_;
};

}  // namespace

// The Parser lives for this one call and keeps nothing afterwards. Fields whose options are not on
// the line keep what the caller put into *options, so defaults have to be set before the call.
ParseResult parse_options(int argc, char* const argv[], ServerOptions* options,
                          std::string* error) {
  return Parser(options, error).run(argc, argv);
}

// The adjacent literals form one string with static storage, so the caller must not free it.
// Defaults and ranges are plain text here and do not follow the code: a new bound for
// --merge-limit, for example, has to be written here too.
const char* usage_text() {
  return "usage: rk512_server [options] RCFILE\n"
         "\n"
         "Creates the shared segment named by RCFILE (key path SHMNAME, else PORT),\n"
         "hands out job blocks to clients and carries out their jobs on the\n"
         "controller at RCFILE's PORT (3964R with RK512), or on the embedded\n"
         "simulation. Runs in the foreground; SIGTERM or SIGINT shuts it down.\n"
         "\n"
         "options:\n"
         "  --simulate          carry out jobs on the embedded simulated controller\n"
         "                      instead of the line\n"
         "  --pidfile FILE      write the pid to FILE once the segment is ready\n"
         "  --max-blocks N      hand out at most N job blocks (0 to 64, default 64)\n"
         "  --shm-mode OCTAL    permissions of the segment (default 0660; may only\n"
         "                      be widened)\n"
         "  --verbose           log more, each job's duration too\n"
         "  --check-port        open PORT as for a run, report its settings as the\n"
         "                      driver took them, its low latency and latency timer,\n"
         "                      and exit (0: opened and set, 1: not); no segment\n"
         "  --merge-window MS   reads of one data block close together share one\n"
         "                      controller read: a poll read due within MS of\n"
         "                      another read goes with it, a new poll joins the\n"
         "                      cadence of a running one (default 100; 0: every job\n"
         "                      reads on its own)\n"
         "  --merge-waste WORDS words read for nobody between merged ranges, at most\n"
         "                      (default 16; 0: only ranges that touch or overlap)\n"
         "  --merge-limit WORDS the longest merged read, 1 to 2048 (default 128)\n"
         "  --help              show this text (also -h)\n"
         "  --version           show the version\n"
         "\n"
         "the line (the rc-file holds BAUD, PARITY, FLOW, ZVZ, QVZ, BWZ, MMODE, TDS,\n"
         "TDR, MAXTRANS, DEBUG and IODEBUG):\n"
         "  --3964              plain 3964: no block check character; QVZ 550 ms\n"
         "                      unless the rc-file sets it\n"
         "  --reaction-time MS  how long the controller may take to react to a\n"
         "                      telegram (default by BAUD: 5000 from 1200 to 19200)\n"
         "  --late-reaction-guard MS\n"
         "                      after a reaction time ran out, send no command for MS\n"
         "                      and drop every reaction that comes meanwhile (default\n"
         "                      the reaction time; 0: none)\n"
         "  --line-wait MS      how long a job's telegram may wait to get onto a busy\n"
         "                      or noisy line before the job fails with 3964R status\n"
         "                      20 (default the reaction time; 0: no bound)\n"
         "  --trace FILE        write the line trace to FILE (IODEBUG: 1 telegrams\n"
         "                      and timeouts, 2 bytes too)\n"
         "  --dx-send FORM      how a write to DX is sent: AX (default), OX or OD\n"
         "  --own-telegram-error N\n"
         "                      RK512 error number that answers the controller's own\n"
         "                      SEND and FETCH telegrams (default 0x14)\n"
         "  --no-nak-before-retry\n"
         "                      send no NAK before repeating STX after QVZ ran out\n"
         "  --yield-not-counted an attempt given up to the controller's STX (priority\n"
         "                      low) does not count towards TDS\n"
         "\n"
         "the host's own data blocks (the controller SENDs to and FETCHes from them,\n"
         "clients fetch, write and poll them; the line reaches DB/DX 0 to 255 only):\n"
         "  --host-blocks LIST  data blocks the server holds, e.g. D200-209,X5; each\n"
         "                      has words 0 to 2047; with --simulate they shadow the\n"
         "                      simulation's blocks of the same number\n"
         "  --host-store FILE   keep the host blocks and their flags in FILE across\n"
         "                      restarts (default: in memory, lost at a restart)\n"
         "\n"
         "the simulation:\n"
         "  --sim-blocks LIST   data blocks of the simulation, e.g. D100,X2-9\n"
         "                      (default: every DB and DX from 2 to 65535)\n"
         "  --sim-stop          the simulated CPU is in STOP\n"
         "  --sim-delay-ms N    every simulated job takes N ms\n"
         "\n"
         "Blocks of a client that has died are reclaimed by a check once a second:\n"
         "within 1 s plus one pass of the main loop after its death.\n"
         "An exchange step that stalls for min(link_timeout, 5) s gives the link\n"
         "back and revokes a block granted but not acknowledged.\n";
}

}  // namespace rk512::server
