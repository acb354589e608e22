// Lists of data blocks as the programs' options name them: items such as
// "D100" and "X2-9" separated by commas; in the controller simulator's form
// also "DB100", "DX5" and a length, "D100:256". Each list takes a form of
// its own, and its caller words the messages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rk512::parse {

struct BlockRange {
  char area = 'D';  // 'D' DB, 'X' DX
  int first = 0;
  int last = 0;
  int words = 0;  // the length the item gives, else the form's default_words
};

struct BlockListForm {
  long lowest = 0;  // block numbers from lowest to highest
  long highest = 255;
  bool two_letters = false;  // DB100 and DX5 as well as D100 and X5
  bool blanks = false;       // blanks and tabs around an item are passed over
  // Numbers as unsigned_c_number reads them (0x hex, a leading 0 octal);
  // else decimal digits alone, no more of them than the highest has.
  bool c_numbers = false;
  bool lengths = false;     // an item may end in ":WORDS"
  long most_words = 65535;  // a length from 1 to this
  int default_words = 0;
};

// The first thing wrong with a list, item by item from the left.
enum class BlockListFault : std::uint8_t {
  kNone,
  kEmpty,      // no item at all; with blanks, also blanks alone
  kNotABlock,  // an item that does not start with an area
  kNoLength,   // a length where the form takes none
  kBadLength,  // a length that is no number from 1 to most_words
  kBadNumber,  // no first block number from lowest to highest
  kBadRange,   // no FIRST-LAST with both within the bounds and FIRST <= LAST
};

struct BlockListError {
  BlockListFault fault = BlockListFault::kNone;
  std::string item;  // the item at fault as read, blanks passed over
};

// The area of one item, "D100" or (two_letters) "DB100", and what follows it
// in *rest.
bool block_area(const std::string& item, bool two_letters, char* area, std::string* rest);

// Appends a range for each item of text to *ranges. False at the first item
// at fault, which *error names; the ranges before it are appended all the
// same.
bool block_list(const std::string& text, const BlockListForm& form, std::vector<BlockRange>* ranges,
                BlockListError* error);

}  // namespace rk512::parse
