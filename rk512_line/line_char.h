// One character as the line delivered it: the byte and what the receiver
// noticed about it. The transports decode their device's marking into this,
// and the 3964R engine takes it.
#pragma once

#include <cstdint>

namespace rk512::line {

// Line-error flags of one received character; any of them makes a block
// that contains it wrong.
enum LineError : std::uint8_t {
  kNoLineError = 0,
  kParityError = 1 << 0,
  kFramingError = 1 << 1,
  kOverrun = 1 << 2,
  kBreak = 1 << 3,  // the byte is 0 and stands for the break itself
};

struct LineChar {
  std::uint8_t byte = 0;
  std::uint8_t errors = kNoLineError;  // LineError flags
};

// c is byte, received without a line error: a flagged character stands for
// nothing, whatever its byte.
constexpr bool is_clean(LineChar c, std::uint8_t byte) {
  return c.errors == kNoLineError && c.byte == byte;
}

}  // namespace rk512::line
