// The line's settings from the rc-file: the keys that the clients accept and
// ignore, checked and converted the way the server takes them.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "engine_3964r.h"  // Priority: the engine it configures defines it
#include "rc_keys.h"

namespace rk512::line {

enum class Parity { kNone, kEven, kOdd };
enum class Flow { kNone, kRtsCts };

struct LineSettings {
  int baud = 9600;                      // BAUD
  Parity parity = Parity::kEven;        // PARITY
  Flow flow = Flow::kNone;              // FLOW
  std::chrono::milliseconds zvz{220};   // ZVZ: character gap
  std::chrono::milliseconds qvz{2000};  // QVZ: acknowledgement delay
  std::chrono::milliseconds bwz{4000};  // BWZ: block wait after a NAK
  Priority priority = Priority::kLow;   // MMODE
  int setup_attempts = 6;               // TDS, the first included
  int transmit_attempts = 6;            // TDR, the first included
  int max_data_bytes = 128;             // MAXTRANS, per telegram we send
  int debug = 0;                        // DEBUG
  int io_debug = 2;                     // IODEBUG: level of the line trace
};

// The engine's settings for the rc-file's line settings.
EngineSettings engine_settings(const LineSettings& settings, Procedure procedure);
// Start, 8 data bits, parity if any, 1 stop bit.
int bits_per_character(const LineSettings& settings);
// How long one character takes on the wire at BAUD.
std::chrono::nanoseconds character_time(const LineSettings& settings);
// Plain 3964 waits kQvz3964Ms for its acknowledgement unless QVZ was given.
void apply_procedure_qvz(Procedure procedure, bool qvz_given, LineSettings* settings);

// The rates BAUD may take, lowest first.
inline constexpr int kStandardRates[] = {300,  600,   1200,  1800,  2400,  4800,
                                         9600, 19200, 38400, 57600, 115200};

// The bounds of the numeric keys, for the messages and the documentation.
inline constexpr long kMinTimeMs = 1;
inline constexpr long kMaxTimeMs = 60000;
inline constexpr long kMinAttempts = 1;
inline constexpr long kMaxAttempts = 100;
inline constexpr long kMinMaxTrans = 2;
inline constexpr long kMaxMaxTrans = 128;
inline constexpr long kMaxDebugLevel = 10;

// True for the keys this file takes: BAUD, PARITY, FLOW, ZVZ, QVZ, BWZ,
// MMODE, TDS, TDR, MAXTRANS, DEBUG and IODEBUG.
bool is_line_key(rc::Key key);

// Checks the value of one rc-file line of a line key and stores it in
// *settings. A trailing carriage return is ignored. False, with *error
// naming the key and the value (the caller adds the file and line), when
// the value is absent or bad; *settings is then unchanged.
bool apply_line_setting(rc::Key key, std::string_view value, LineSettings* settings,
                        std::string* error);

// A value as it may be shown in a message: bytes outside printable ASCII
// as \xNN.
std::string printable(std::string_view value);

// The value of PARITY, FLOW and MMODE as written in the rc-file.
const char* parity_name(Parity parity);
const char* flow_name(Flow flow);
const char* priority_name(Priority priority);

}  // namespace rk512::line
