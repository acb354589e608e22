// The rules of a request's data address, shared by the client library (which
// refuses a request before it reaches the segment), the server's job engine
// (which refuses what a client wrote by hand) and the simulated controller
// (which serves any words inside a block). A limit of one controller alone,
// such as a line that carries the block number in one byte, stays with that
// controller.
#pragma once

#include <cstdint>

namespace rk512::request {

inline constexpr std::uint16_t kFirstDataBlock = 2;  // blocks 0 and 1 hold no data words
inline constexpr std::int32_t kLastFirstWord = 255;
inline constexpr std::int32_t kMinWords = 1;
inline constexpr std::int32_t kMaxWords = 2048;
inline constexpr std::int32_t kBlockWords = 2048;  // first word + count stays within these

// The rule an address breaks first, in the order the client checks them.
enum class AddressFault {
  kNone,
  kDwtyp,         // neither 'D' (DB) nor 'X' (DX)
  kDbnr,          // below kFirstDataBlock
  kDwnr,          // first word outside 0..kLastFirstWord
  kDwanz,         // count outside kMinWords..kMaxWords
  kPastBlockEnd,  // first word + count beyond kBlockWords
};

constexpr bool is_data_type(char dwtyp) {
  return dwtyp == 'D' || dwtyp == 'X';
}

// A block that may hold data words: its type and number alone.
constexpr bool names_data_block(char dwtyp, std::uint16_t dbnr) {
  return is_data_type(dwtyp) && dbnr >= kFirstDataBlock;
}

// At least one word, all of them inside the block. Computed in 64 bits, so
// that no pair of 32-bit values can wrap into a pass.
constexpr bool words_inside_block(std::int32_t dwnr, std::int32_t dwanz) {
  return dwnr >= 0 && dwanz >= kMinWords && static_cast<std::int64_t>(dwnr) + dwanz <= kBlockWords;
}

constexpr AddressFault check_address(char dwtyp, std::uint16_t dbnr, std::int32_t dwnr,
                                     std::int32_t dwanz) {
  if (!is_data_type(dwtyp)) return AddressFault::kDwtyp;
  if (dbnr < kFirstDataBlock) return AddressFault::kDbnr;
  if (dwnr < 0 || dwnr > kLastFirstWord) return AddressFault::kDwnr;
  if (dwanz < kMinWords || dwanz > kMaxWords) return AddressFault::kDwanz;
  if (!words_inside_block(dwnr, dwanz)) return AddressFault::kPastBlockEnd;
  return AddressFault::kNone;
}

}  // namespace rk512::request
