// The simulator's command line and scenario file: where the line is, the
// line settings, the memory image, and what the simulated controller does
// (reaction delay, error numbers, STOP, coordination flags, telegrams of its
// own) and which faults it injects.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "block_list.h"
#include "engine_3964r.h"
#include "host_traffic.h"
#include "line_settings.h"

namespace rk512::plcsim {

// Faults, each for the next N occurrences of what it names.
enum class Fault : std::uint8_t {
  kNakStx,       // the host's STX (in idle) is answered with NAK
  kNoDle,        // the host's STX (in idle) is not answered at all
  kBadBcc,       // a block we send carries a wrong BCC
  kDleDoubling,  // a block we send has a lone DLE in its data
  kCharGap,      // a block we send stops for just over ZVZ in its middle
  kCollision,    // the host's STX (in idle) is met by an STX of ours
  kLate,         // a reaction goes out after the host's reaction time
  kDuplicate,    // a reaction goes out twice
  kGarbage,      // after a reaction was delivered, garbage bytes in idle
  kHangup,       // at the host's STX (in idle) our end closes, and comes back later
  kMute,         // a command is acknowledged, and no reaction follows
  kNakBlock,     // a block of the host, received whole and right, is refused with NAK
  kSlowDle,      // our DLE to the host's STX goes out late
  kSlowEndDle,   // our DLE to the end of the host's block goes out late
  kHangupWait,   // a command is acknowledged, then our end closes before the reaction
  kOwnWait,      // a command is acknowledged, then a telegram of ours goes before the reaction
};
inline constexpr std::size_t kFaultCount = 16;

// The name used on the command line and in scenario files: "nak-stx", ...
const char* fault_name(Fault fault);
std::optional<Fault> find_fault(const std::string& name);

// A range of data blocks, for --blocks and --error; its words count for
// --blocks only.
using BlockRange = parse::BlockRange;

// An error number the controller answers for a range of data blocks.
struct BlockError {
  BlockRange blocks;
  std::uint8_t error = 0;
};

// A telegram the controller starts on its own, at an interval.
struct OwnTelegram {
  bool fetch = false;  // FETCH from the host, else SEND to it
  char area = 'D';
  std::uint8_t dbnr = 1;
  std::uint8_t dwnr = 0;
  std::uint16_t count = 1;        // words; one telegram: at most 64
  std::uint32_t interval_ms = 0;  // 0: only when a collision fault needs one
};

// Faults at random (--chaos): at each occurrence of what a fault names, it
// strikes with the chance rate_percent, drawn from a generator seeded with
// seed, so that a run can be repeated.
struct Chaos {
  std::uint64_t seed = 0;
  double rate_percent = 1;
  // The chance of each fault in percent: rate_percent unless --chaos-faults
  // names another; 0 for a fault that --chaos-faults leaves out.
  std::array<double, kFaultCount> fault_percent{};
};

struct Scenario {
  std::uint32_t delay_ms = 0;  // every reaction goes out this much later
  std::vector<BlockError> errors;
  bool stop = false;  // CPU in STOP: every command gets 0x2A
  // How long a coordination flag stays set once a job (or --flag) set it.
  std::uint32_t flag_ms = 1000;
  std::vector<std::uint16_t> preset_flags;  // kmbyte << 4 | kmbit, set at start
  std::optional<OwnTelegram> own;
  std::array<int, kFaultCount> faults{};  // occurrences left per fault
  std::optional<std::uint32_t> late_ms;   // unset: the reaction time + 1000 ms
  std::uint32_t hangup_ms = 1000;         // how long our end stays away
  std::optional<std::uint32_t> slow_ms;   // unset: QVZ + QVZ / 10
  // The host's reaction time, around which late reactions of --chaos fall;
  // unset: the reaction time of the baud rate.
  std::optional<std::uint32_t> host_reaction_ms;
  std::optional<Chaos> chaos;
  // The controller's jobs on the host's blocks (--host-send, --host-fetch);
  // with host_at_wait a job that falls due waits for the host's next command
  // and goes out while the host waits for its reaction (--host-moment wait).
  std::vector<HostJob> host_jobs;
  bool host_at_wait = false;
  // Words that count the FETCH jobs whose range holds them: each such job
  // adds 1 to the word before it reads, so every read returns new words.
  struct CountedWord {
    char area = 'D';
    int dbnr = 0;
    int dwnr = 0;
  };
  std::vector<CountedWord> count_reads;
};

enum class LineMode { kNone, kDevice, kPty, kListen };

struct PlcsimOptions {
  LineMode mode = LineMode::kNone;
  std::string device;    // --device PATH
  std::string pty_link;  // --pty LINK
  std::string listen;    // --listen [HOST:]PORT

  line::LineSettings line;  // BAUD, PARITY, FLOW, ZVZ, QVZ, BWZ, TDS, TDR, MAXTRANS
  line::Priority priority = line::Priority::kHigh;
  line::Procedure procedure = line::Procedure::k3964R;

  std::string blocks;  // empty: every DB and DX from 2 to 255, 2048 words each
  std::string preset_file;
  std::string dump_file;
  std::string trace_file;
  std::string ack_log;   // every SEND job answered with 0x00, one line each
  std::string host_log;  // every data set the host acknowledged, one line each
  int trace_level = 2;
  bool baud_pace = false;
  bool verbose = false;
  Scenario scenario;
};

enum class ParseResult { kRun, kHelp, kVersion, kUsageError };

// Reads the command line (and the files it names: --rc, --scenario). On a
// usage error the reason is in *error.
ParseResult parse_options(int argc, char* const argv[], PlcsimOptions* options, std::string* error);

// Reads "D100", "DB100", "X2-9", "DX2-9:256", ... separated by commas. With
// lengths_allowed a range may end in ":WORDS" (default 2048).
bool parse_block_ranges(const std::string& text, bool lengths_allowed,
                        std::vector<BlockRange>* ranges, std::string* error);

const char* usage_text();

}  // namespace rk512::plcsim
