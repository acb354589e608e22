// The command line of rk512: what to do, on which data address, and how to
// print it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rk512::tool {

enum class Command { kFetch, kWrite, kPoll, kStatus };
enum class WordFormat { kUnsigned, kHex, kSigned };

struct Invocation {
  Command command = Command::kFetch;
  bool command_given = false;  // false only on a usage error
  std::string rc_file;         // from -c; "" when not given (see rc_choice.h)
  std::string line;            // from --line: the rc-file NAME.rc of the package's lines
  bool verbose = false;        // say which rc-file was taken
  int server_nr = 0;
  int timeout_s = 10;
  int cpu_nr = 15;   // passed on modulo 256; the library judges it
  int kmbyte = 255;  // 255.15: no coupling flag
  int kmbit = 15;
  bool prio = false;
  int raster_ms = 1000;
  long count = 0;  // poll: data sets, status --watch: refreshes; 0 = until interrupted
  WordFormat format = WordFormat::kUnsigned;
  bool json = false;
  bool prometheus = false;  // status: the counters in the Prometheus text format
  bool watch = false;       // status: refresh until interrupted
  int interval_ms = 1000;   // status --watch: between refreshes

  char dwtyp = 'D';  // 'D' for DB, 'X' for DX
  std::uint16_t dbnr = 0;
  int dwnr = 0;
  int dwanz = 0;                     // fetch and poll: words asked for
  std::vector<std::uint16_t> words;  // write: the words to send
};

enum class ParseResult { kRun, kHelp, kVersion, kUsageError };

// Reads argv; on kUsageError, *error says why, and invocation->json and
// ->command_given tell how to report it.
ParseResult parse_command_line(int argc, char* const argv[], Invocation* invocation,
                               std::string* error);

// The --help text.
const char* usage_text();

// "fetch", "write", "poll", "status".
const char* command_name(Command command);
// "DB100", "DX7".
std::string area_name(char dwtyp, std::uint16_t dbnr);

}  // namespace rk512::tool
