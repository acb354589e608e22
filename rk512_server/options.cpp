#include "options.h"

#include <chrono>
#include <cstring>
#include <vector>

#include "option_blocks.h"
#include "parse_numbers.h"

namespace rk512::server {

namespace {

constexpr mode_t kMinimumMode = 0660;

// One option as written: "--name", or "--name=value" with its value inline.
struct Argument {
  std::string name;
  const char* inline_value = nullptr;
};

// A plain "--name" keeps inline_value null.
Argument split_argument(const char* arg) {
  const char* equals = std::strchr(arg, '=');
  if (equals == nullptr) return Argument{arg, nullptr};
  return Argument{std::string(arg, static_cast<std::size_t>(equals - arg)), equals + 1};
}

class Parser {
 public:
  Parser(int argc, char* const argv[], ServerOptions* options, std::string* error)
      : argc_(argc), argv_(argv), options_(options), error_(error) {}

  ParseResult run() {
    bool options_done = false;
    for (next_ = 1; next_ < argc_; ++next_) {
      const char* arg = argv_[next_];
      if (!options_done && std::strcmp(arg, "--") == 0) {
        options_done = true;
      } else if (!options_done && std::strncmp(arg, "--", 2) == 0) {
        const ParseResult r = option(split_argument(arg));
        if (r != ParseResult::kRun) return r;
      } else if (!options_done && arg[0] == '-' && arg[1] != '\0') {
        return fail(std::string("unknown option ") + arg);
      } else if (!options_->rc_file.empty()) {
        return fail(std::string("more than one RCFILE: ") + arg);
      } else {
        options_->rc_file = arg;
      }
    }
    if (options_->rc_file.empty()) return fail("missing RCFILE");
    if (options_->check_port && options_->simulate)
      return fail("--check-port checks the line at PORT: not with --simulate, which has none");
    if (!options_->host_store.empty() && options_->host_block_list.empty())
      return fail("--host-store keeps host blocks: name them with --host-blocks");
    return ParseResult::kRun;
  }

 private:
  ParseResult option(const Argument& a) {
    if (a.name == "--help") return flag(a, ParseResult::kHelp);
    if (a.name == "--version") return flag(a, ParseResult::kVersion);
    if (a.name == "--simulate") return set_flag(a, &options_->simulate);
    if (a.name == "--check-port") return set_flag(a, &options_->check_port);
    if (a.name == "--verbose") return set_flag(a, &options_->verbose);
    if (a.name == "--sim-stop") return set_flag(a, &options_->sim.stop);
    if (a.name == "--3964") return set_flag(a, &options_->line.plain_3964);
    if (a.name == "--no-nak-before-retry") return clear_flag(a, &options_->line.nak_before_retry);
    if (a.name == "--yield-not-counted")
      return clear_flag(a, &options_->line.yielded_attempt_counts);

    const char* value = a.inline_value;
    if (value == nullptr) {
      if (next_ + 1 >= argc_) return fail(a.name + " needs a value");
      value = argv_[++next_];
    }
    long number = 0;
    if (a.name == "--pidfile") {
      if (*value == '\0') return fail("--pidfile needs a file name");
      options_->pidfile = value;
    } else if (a.name == "--max-blocks") {
      if (!parse::c_number(value, 10, 0, shm::kBlockCount, &number))
        return fail("--max-blocks takes a number from 0 to 64, not " + std::string(value));
      options_->max_blocks = static_cast<int>(number);
    } else if (a.name == "--shm-mode") {
      if (!parse::c_number(value, 8, 0, 0777, &number))
        return fail("--shm-mode takes an octal mode up to 0777, not " + std::string(value));
      if ((static_cast<mode_t>(number) & kMinimumMode) != kMinimumMode)
        return fail("--shm-mode may only widen 0660, not narrow it: " + std::string(value));
      options_->shm_mode = static_cast<mode_t>(number);
    } else if (a.name == "--sim-blocks") {
      options_->sim.blocks = value;
    } else if (a.name == "--host-blocks") {
      std::vector<BlockRange> ranges;
      std::string reason;
      if (is_blank(value)) return fail("--host-blocks needs a list of blocks, e.g. D200-209,X5");
      if (!parse_block_list(value, "--host-blocks", &ranges, &reason)) return fail(reason);
      options_->host_block_list = value;
    } else if (a.name == "--host-store") {
      if (*value == '\0') return fail("--host-store needs a file name");
      options_->host_store = value;
    } else if (a.name == "--sim-delay-ms") {
      if (!parse::c_number(value, 10, 0, 3600000, &number))
        return fail("--sim-delay-ms takes a number of milliseconds, not " + std::string(value));
      options_->sim.delay_ms = static_cast<int>(number);
    } else if (a.name == "--reaction-time") {
      if (!parse::c_number(value, 10, 1, 600000, &number))
        return fail("--reaction-time takes a number of milliseconds from 1 to 600000, not " +
                    std::string(value));
      options_->line.reaction_ms = static_cast<int>(number);
    } else if (a.name == "--late-reaction-guard") {
      if (!parse::c_number(value, 10, 0, 600000, &number))
        return fail("--late-reaction-guard takes a number of milliseconds from 0 to 600000, not " +
                    std::string(value));
      options_->line.late_reaction_guard_ms = static_cast<int>(number);
    } else if (a.name == "--line-wait") {
      if (!parse::c_number(value, 10, 0, 600000, &number))
        return fail("--line-wait takes a number of milliseconds from 0 to 600000, not " +
                    std::string(value));
      options_->line.line_wait_ms = static_cast<int>(number);
    } else if (a.name == "--merge-window") {
      if (!parse::c_number(value, 10, 0, 60000, &number))
        return fail("--merge-window takes a number of milliseconds from 0 to 60000, not " +
                    std::string(value));
      options_->merge.window = std::chrono::milliseconds(number);
    } else if (a.name == "--merge-waste") {
      if (!parse::c_number(value, 10, 0, 2047, &number))
        return fail("--merge-waste takes a number of words from 0 to 2047, not " +
                    std::string(value));
      options_->merge.waste_words = static_cast<int>(number);
    } else if (a.name == "--merge-limit") {
      if (!parse::c_number(value, 10, 1, 2048, &number))
        return fail("--merge-limit takes a number of words from 1 to 2048, not " +
                    std::string(value));
      options_->merge.limit_words = static_cast<int>(number);
    } else if (a.name == "--trace") {
      if (*value == '\0') return fail("--trace needs a file name");
      options_->line.trace_file = value;
    } else if (a.name == "--dx-send") {
      const std::string form = value;
      if (form == "AX") {
        options_->line.dx_form = line::DxSendForm::kAX;
      } else if (form == "OX") {
        options_->line.dx_form = line::DxSendForm::kOX;
      } else if (form == "OD") {
        options_->line.dx_form = line::DxSendForm::kOD;
      } else {
        return fail("--dx-send takes AX, OX or OD, not " + form);
      }
    } else if (a.name == "--own-telegram-error") {
      // Decimal or 0x hex; 0 would promise data that this side does not have.
      if (!parse::c_number(value, 0, 1, 255, &number))
        return fail(
            "--own-telegram-error takes an RK512 error number from 1 to 255 (0x01 to "
            "0xFF), not " +
            std::string(value));
      options_->line.own_telegram_error = static_cast<std::uint8_t>(number);
    } else {
      return fail("unknown option " + a.name);
    }
    return ParseResult::kRun;
  }

  ParseResult flag(const Argument& a, ParseResult result) {
    if (a.inline_value != nullptr) return fail(a.name + " takes no value");
    return result;
  }

  ParseResult set_flag(const Argument& a, bool* target) {
    if (a.inline_value != nullptr) return fail(a.name + " takes no value");
    *target = true;
    return ParseResult::kRun;
  }

  ParseResult clear_flag(const Argument& a, bool* target) {
    if (a.inline_value != nullptr) return fail(a.name + " takes no value");
    *target = false;
    return ParseResult::kRun;
  }

  ParseResult fail(const std::string& reason) {
    *error_ = reason;
    return ParseResult::kUsageError;
  }

  int argc_;
  char* const* argv_;
  ServerOptions* options_;
  std::string* error_;
  int next_ = 1;
};

}  // namespace

ParseResult parse_options(int argc, char* const argv[], ServerOptions* options,
                          std::string* error) {
  return Parser(argc, argv, options, error).run();
}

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
         "  --help              show this text\n"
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
