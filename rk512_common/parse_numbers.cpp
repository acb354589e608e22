/*
 * Reads a whole number from text and checks it against the caller's bounds, by hand for plain
 * digits and through strtol for C notation. Each function writes *value only when it returns true.
 */
#include "parse_numbers.h"

#include <cerrno>
#include <cstdlib>

namespace rk512::parse {

namespace {

constexpr std::size_t kMostDigits = 18;  // any such number fits in 64 bits

}  // namespace

bool decimal(std::string_view text, std::size_t max_digits, long low, long high, long* value) {
  if (text.empty() || text.size() > max_digits || text.size() > kMostDigits) return false;
  long long v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    // Cannot overflow, as the length check above admits 18 digits at most.
    v = v * 10 + (c - '0');
  }
  if (v < low || v > high) return false;
  *value = static_cast<long>(v);
  return true;
}

bool c_number(const char* text, int base, long low, long high, long* value) {
  if (text == nullptr || *text == '\0') return false;
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(text, &end, base);
  // errno reports a value too big for long, and *end any unread rest: in base 0, "08" stops at the
  // 8 and is refused.
  if (errno != 0 || *end != '\0' || v < low || v > high) return false;
  *value = v;
  return true;
}

bool unsigned_c_number(const std::string& text, long low, long high, long* value) {
  if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return false;
  return c_number(text.c_str(), 0, low, high, value);
}

}  // namespace rk512::parse
