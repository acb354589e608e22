// Whole numbers as the programs' command lines and files give them, in the
// few forms they take. Each caller keeps its own form, so that what one of
// them took or refused before it still takes or refuses.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace rk512::parse {

// Decimal digits alone, within [low, high]: no sign, no blanks, and at most
// max_digits of them (leading zeros count; max_digits at most 18).
bool decimal(std::string_view text, std::size_t max_digits, long low, long high, long* value);

// The whole of text as strtol reads it in base (0: 0x hex, a leading 0
// octal, else decimal; strtol's leading blanks and sign are taken), within
// [low, high].
bool c_number(const char* text, int base, long low, long high, long* value);

// As c_number in base 0, but refused when text starts with a sign or a
// space.
bool unsigned_c_number(const std::string& text, long low, long high, long* value);

}  // namespace rk512::parse
