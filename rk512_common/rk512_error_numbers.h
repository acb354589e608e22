// The RK512 error numbers: byte 4 of a reaction telegram, and stat512 in a
// job block. The line answers the controller's own telegrams with them, the
// simulated controllers refuse jobs with them, and the server's job engine
// refuses a request that fails its checks with one. Values fixed by the
// protocol; the client's texts for them are in its result texts.
#pragma once

#include <cstdint>

namespace rk512::error_numbers {

inline constexpr std::uint8_t kRk512Ok = 0x00;
inline constexpr std::uint8_t kRk512AreaError = 0x0A;     // outside the block, or a timeout
inline constexpr std::uint8_t kRk512RequestError = 0x0C;  // a bad data type or command telegram
inline constexpr std::uint8_t kRk512HeaderError = 0x10;   // a broken header
inline constexpr std::uint8_t kRk512NoSuchBlock = 0x14;   // DB/DX does not exist or is not allowed
inline constexpr std::uint8_t kRk512BadCommand = 0x16;    // the command letter
inline constexpr std::uint8_t kRk512CpuStop = 0x2A;
inline constexpr std::uint8_t kRk512FlagSet = 0x32;  // a coordination flag still set
inline constexpr std::uint8_t kRk512BadLength = 0x34;
inline constexpr std::uint8_t kRk512BadContinuation = 0x36;  // e.g. one without a first telegram

}  // namespace rk512::error_numbers
