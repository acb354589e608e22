// A job's data address the RK512 way and the kind of the job: one type for
// every layer, from the client's call through its job block and the
// server's job engine to the line's telegram header. The rules an address
// must keep are in request_rules.h.
#pragma once

#include <cstdint>

namespace rk512 {

// The numbers are those that the segment's request codes (without
// priority) and result codes and a client entry's funktion give each kind.
enum class JobKind : std::uint8_t {
  kFetch = 1,  // the controller's words to the client
  kWrite = 2,  // the client's words to the controller
  kPoll = 3,   // fetches at a raster, each set delivered on its own
};

struct DataAddress {
  char dwtyp = 'D';  // 'D' data block DB, 'X' data block DX
  std::uint16_t dbnr = 0;
  std::int32_t dwnr = 0;      // the first data word
  std::int32_t dwanz = 0;     // the word count
  std::uint8_t kmbyte = 255;  // 255 with kmbit 15: no coordination flag
  std::uint8_t kmbit = 15;    // 0..7 with a flag
  std::uint8_t cpu_nr = 15;   // 1..14; 0 or 15: none
};

}  // namespace rk512
