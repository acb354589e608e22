// The programs' parsers of numbers: each form takes what its callers took
// before they shared it, and refuses the rest, edge by edge.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "parse_numbers.h"

namespace {

namespace parse = rk512::parse;

struct NumberCase {
  const char* text;
  std::optional<long> value;  // nullopt: refused
};

void expect_cases(const char* form, const NumberCase* begin, const NumberCase* end,
                  bool (*parse_one)(const std::string&, long*)) {
  for (const NumberCase* row = begin; row != end; ++row) {
    long value = -12345;
    const bool ok = parse_one(row->text, &value);
    const std::string what = std::string(form) + " \"" + row->text + "\"";
    EXPECT_EQ(ok, row->value.has_value()) << what;
    // A refusal leaves the value as it was.
    EXPECT_EQ(value, row->value.value_or(-12345)) << what;
  }
}

// Digits alone, capped in number, leading zeros included: the rc-file's
// numbers (9 digits) and the block lists' (as many as the highest has).
TEST(ParseNumbers, DecimalTakesDigitsAloneUpToItsCapAndRange) {
  const NumberCase cases[] = {
      {"2", 2},
      {"65535", 65535},
      {"00009", 9},
      {"000009", std::nullopt},
      {"1", std::nullopt},
      {"65536", std::nullopt},
      {"", std::nullopt},
      {"+5", std::nullopt},
      {"-5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"0x10", std::nullopt},
      {"5a", std::nullopt},
  };
  expect_cases("5 digits, 2 to 65535", std::begin(cases), std::end(cases),
               [](const std::string& t, long* v) { return parse::decimal(t, 5, 2, 65535, v); });

  // The cap never lets a long run of digits wrap into the range.
  const NumberCase wide[] = {
      {"999999999999999999", 999999999999999999},
      {"9999999999999999999", std::nullopt},
      {"18446744073709551617", std::nullopt},
      {"000000000000000001", 1},
  };
  expect_cases("18 digits", std::begin(wide), std::end(wide), [](const std::string& t, long* v) {
    return parse::decimal(t, 30, 0, 999999999999999999, v);
  });
}

// strtol over the whole text in the caller's base: the server's options.
TEST(ParseNumbers, CNumberReadsTheWholeTextInItsBase) {
  const NumberCase octal[] = {
      {"0660", 0660},        {"777", 0777},      {"1000", std::nullopt}, {"8", std::nullopt},
      {"0x1", std::nullopt}, {"", std::nullopt}, {"66 ", std::nullopt},
  };
  expect_cases("base 8", std::begin(octal), std::end(octal), [](const std::string& t, long* v) {
    return parse::c_number(t.c_str(), 8, 0, 0777, v);
  });
  const NumberCase any[] = {
      {"20", 20},
      {"0x14", 0x14},
      {"0X14", 0x14},
      {"024", 024},
      {"255", 255},
      {" 7", 7},
      {"+7", 7},
      {"0", std::nullopt},
      {"256", std::nullopt},
      {"-1", std::nullopt},
      {"0x", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  expect_cases("base 0", std::begin(any), std::end(any), [](const std::string& t, long* v) {
    return parse::c_number(t.c_str(), 0, 1, 255, v);
  });
  long value = 0;
  EXPECT_FALSE(parse::c_number(nullptr, 10, 0, 1, &value));
}

// The simulator's numbers: C's forms, never after a sign or a space.
TEST(ParseNumbers, UnsignedCNumberRefusesASignOrALeadingSpace) {
  const NumberCase cases[] = {
      {"0", 0},
      {"0x0A", 10},
      {"010", 8},
      {"65535", 65535},
      {"0xFFFF", 65535},
      {"65536", std::nullopt},
      {"+1", std::nullopt},
      {"-0", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"09", std::nullopt},
      {"", std::nullopt},
  };
  expect_cases("unsigned", std::begin(cases), std::end(cases), [](const std::string& t, long* v) {
    return parse::unsigned_c_number(t, 0, 0xFFFF, v);
  });
}

}  // namespace
