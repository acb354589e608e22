// The record of the writes the simulated controller acknowledged
// (--ack-log): a line for each SEND job it answered with 0x00 in whole,
// continuations included,
//
//   AREA DBNR DWNR COUNT HASH      e.g.  D 100 5 37 9ae16a3b2f90404f
//
// AREA D or X, the hash FNV-1a 64 over the words as they go on the wire
// (high byte first), in 16 hexadecimal digits. A host that was told a write
// succeeded finds it here, or the controller never acknowledged it.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace rk512::plcsim {

struct AckedWrite {
  char area = 'D';
  int dbnr = 0;
  std::uint32_t dwnr = 0;
  std::uint32_t count = 0;
  std::uint64_t hash = 0;
  auto operator<=>(const AckedWrite&) const = default;
};

inline constexpr std::uint64_t kWordHashStart = 0xCBF29CE484222325ull;

// Goes on from hash over more words, so that the telegrams of one job give
// the hash of all its words.
std::uint64_t hash_words(std::span<const std::uint16_t> words, std::uint64_t hash = kWordHashStart);

// The line without its newline.
std::string format_acked(const AckedWrite& write);
std::optional<AckedWrite> parse_acked(const std::string& line);

}  // namespace rk512::plcsim
