// The data sets the simulated controller SENDs to the host's blocks
// (--host-send): word 0 a sequence number, the words between drawn from it,
// the last word a check over all the others. Whoever takes a data set from
// the host (the soak's client) tells from the check alone whether it is
// whole, and from the sequence numbers whether one was lost or came twice.
// A data set of one word is its sequence number alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace rk512::plcsim {

// FNV-1a 32 over the words high byte first, folded to 16 bits: a word moved,
// swapped or taken from another data set changes it.
inline std::uint16_t data_set_check(std::span<const std::uint16_t> words) {
  std::uint32_t h = 0x811C9DC5u;
  for (const std::uint16_t w : words) {
    h = (h ^ static_cast<std::uint32_t>(w >> 8)) * 0x01000193u;
    h = (h ^ static_cast<std::uint32_t>(w & 0xFF)) * 0x01000193u;
  }
  return static_cast<std::uint16_t>(h ^ (h >> 16));
}

inline std::vector<std::uint16_t> make_data_set(std::uint16_t sequence, std::size_t count) {
  std::vector<std::uint16_t> words(count);
  if (count == 0) return words;
  words[0] = sequence;
  // Every word differs from its neighbours and from the same word of the
  // data sets before and after: a torn data set shows in the check.
  for (std::size_t i = 1; i + 1 < count; ++i)
    words[i] = static_cast<std::uint16_t>(sequence * 0x9E37u + i * 0x0101u);
  if (count >= 2)
    words[count - 1] = data_set_check(std::span<const std::uint16_t>(words).first(count - 1));
  return words;
}

inline bool data_set_whole(std::span<const std::uint16_t> words) {
  if (words.size() < 2) return !words.empty();
  return words.back() == data_set_check(words.first(words.size() - 1));
}

}  // namespace rk512::plcsim
