/*
 * Writes an acknowledged write as one line of text and reads it back, with a running hash over its
 * words that can be carried from telegram to telegram.
 */
#include "ack_log.h"

#include <cinttypes>
#include <cstdio>

namespace rk512::plcsim {

std::uint64_t hash_words(std::span<const std::uint16_t> words, std::uint64_t hash) {
  constexpr std::uint64_t kPrime = 0x100000001B3ull;
  for (const std::uint16_t w : words) {
    hash = (hash ^ (w >> 8)) * kPrime;
    hash = (hash ^ (w & 0xFF)) * kPrime;
  }
  return hash;
}

std::string format_acked(const AckedWrite& w) {
  char text[96];
  std::snprintf(text, sizeof text, "%c %d %" PRIu32 " %" PRIu32 " %016" PRIx64, w.area, w.dbnr,
                w.dwnr, w.count, w.hash);
  return text;
}

std::optional<AckedWrite> parse_acked(const std::string& line) {
  AckedWrite w;
  char area = 0;
  int used = 0;
  // %n stores how far the scan got and does not count among the five conversions.
  if (std::sscanf(line.c_str(), "%c %d %" SCNu32 " %" SCNu32 " %" SCNx64 "%n", &area, &w.dbnr,
                  &w.dwnr, &w.count, &w.hash, &used) != 5)
    return std::nullopt;
  // Only blanks and newlines may follow the hash.
  if ((area != 'D' && area != 'X') || line.find_first_not_of(" \n", used) != std::string::npos)
    return std::nullopt;
  w.area = area;
  return w;
}

}  // namespace rk512::plcsim
