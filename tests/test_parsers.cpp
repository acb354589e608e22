// The programs' parsers of numbers and lists of data blocks: each form takes
// what its callers took before they shared it, and refuses the rest, edge by
// edge.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "block_list.h"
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

// ---- lists of data blocks ------------------------------------------------------------

using parse::BlockListFault;

// The server's simulation: D and X alone, 2 to 65535 in digits, blanks
// around an item passed over.
parse::BlockListForm server_form() {
  parse::BlockListForm form;
  form.lowest = 2;
  form.highest = 65535;
  form.blanks = true;
  return form;
}

// The controller simulator's: DB and DX too, 0 to 255 in C's forms, lengths.
parse::BlockListForm simulator_form() {
  parse::BlockListForm form;
  form.two_letters = true;
  form.c_numbers = true;
  form.lengths = true;
  form.default_words = 2048;
  return form;
}

std::string ranges_text(const std::vector<parse::BlockRange>& ranges) {
  std::string text;
  for (const parse::BlockRange& r : ranges)
    text += (text.empty() ? "" : " ") + std::string(1, r.area) + std::to_string(r.first) + "-" +
            std::to_string(r.last) + ":" + std::to_string(r.words);
  return text;
}

struct ListCase {
  const char* text;
  const char* ranges;  // as ranges_text writes them; empty when refused
  BlockListFault fault = BlockListFault::kNone;
  const char* item = "";  // the item at fault
};

void expect_lists(const char* form_name, const parse::BlockListForm& form, const ListCase* begin,
                  const ListCase* end) {
  for (const ListCase* row = begin; row != end; ++row) {
    std::vector<parse::BlockRange> ranges;
    parse::BlockListError error;
    const bool ok = parse::block_list(row->text, form, &ranges, &error);
    const std::string what = std::string(form_name) + " \"" + row->text + "\"";
    EXPECT_EQ(ok, row->fault == BlockListFault::kNone) << what;
    EXPECT_EQ(error.fault, row->fault) << what;
    EXPECT_EQ(error.item, row->item) << what;
    EXPECT_EQ(ok ? ranges_text(ranges) : "", row->ranges) << what;
  }
}

TEST(BlockList, TheServersFormTakesDigitsAndPassesBlanksOver) {
  const ListCase cases[] = {
      {"D100", "D100-100:0"},
      {" D2-9 ,\tX65535 ", "D2-9:0 X65535-65535:0"},
      {"D000100", "", BlockListFault::kBadNumber, "D000100"},  // six digits
      {"", "", BlockListFault::kEmpty},
      {" \t ", "", BlockListFault::kEmpty},
      {"D5,", "", BlockListFault::kNotABlock, ""},
      {"DB100", "", BlockListFault::kBadNumber, "DB100"},
      {"d5", "", BlockListFault::kNotABlock, "d5"},
      {"D1", "", BlockListFault::kBadNumber, "D1"},
      {"X65536", "", BlockListFault::kBadNumber, "X65536"},
      {"D0x10", "", BlockListFault::kBadNumber, "D0x10"},
      {"D9-2", "", BlockListFault::kBadRange, "D9-2"},
      {"D5-", "", BlockListFault::kBadRange, "D5-"},
      {"D5 X6", "", BlockListFault::kBadNumber, "D5 X6"},
      {"D5:8", "", BlockListFault::kNoLength, "D5:8"},
  };
  expect_lists("server", server_form(), std::begin(cases), std::end(cases));
}

TEST(BlockList, TheSimulatorsFormTakesTwoLettersCNumbersAndLengths) {
  const ListCase cases[] = {
      {"DB100,DX2-9:256,X0x10", "D100-100:2048 X2-9:256 X16-16:2048"},
      {"D010", "D8-8:2048"},
      {"D255:65535", "D255-255:65535"},
      {"", "", BlockListFault::kEmpty},
      {" D5", "", BlockListFault::kNotABlock, " D5"},
      {"DB256", "", BlockListFault::kBadNumber, "DB256"},
      {"D+5", "", BlockListFault::kBadNumber, "D+5"},
      {"D5:0", "", BlockListFault::kBadLength, "D5:0"},
      {"D5:65536", "", BlockListFault::kBadLength, "D5:65536"},
      {"D5-4", "", BlockListFault::kBadRange, "D5-4"},
      {"D1,Q2,D3", "", BlockListFault::kNotABlock, "Q2"},
  };
  expect_lists("simulator", simulator_form(), std::begin(cases), std::end(cases));

  parse::BlockListForm no_lengths = simulator_form();
  no_lengths.lengths = false;
  const ListCase refused[] = {{"DB5:8", "", BlockListFault::kNoLength, "DB5:8"}};
  expect_lists("simulator, no lengths", no_lengths, std::begin(refused), std::end(refused));
}

}  // namespace
