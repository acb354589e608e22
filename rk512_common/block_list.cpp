/*
 * Turns an option's list of data blocks into ranges. block_list cuts the text at its commas and
 * gives each item to parse_item, which takes the area off the front through block_area, then a
 * length off the end, and reads what is left as one number or as FIRST-LAST. The form decides at
 * each stage what is accepted, and the first fault ends the walk.
 */
#include "block_list.h"

#include <cstddef>

#include "parse_numbers.h"

namespace rk512::parse {

namespace {

constexpr const char* kBlanks = " \t";

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

// Counts decimal digits, so a highest of 255 allows 3 and "0100" is refused for its length
// although 100 is in range.
std::size_t digits_of(long number) {
  std::size_t digits = 1;
  for (; number >= 10; number /= 10) ++digits;
  return digits;
}

bool number(const BlockListForm& form, const std::string& text, long low, long high, long* value) {
  return form.c_numbers ? unsigned_c_number(text, low, high, value)
                        : decimal(text, digits_of(high), low, high, value);
}

// Fills *r as it goes, also when a later part fails, so the caller drops *r on a fault.
BlockListFault parse_item(const std::string& item, const BlockListForm& form, BlockRange* r) {
  std::string rest;
  if (!block_area(item, form.two_letters, &r->area, &rest)) return BlockListFault::kNotABlock;
  r->words = form.default_words;
  // The length has to come off before the numbers are read: "2-9:256" gives words 256 and leaves
  // "2-9", hence first 2 and last 9.
  if (const std::size_t colon = rest.find(':'); colon != std::string::npos) {
    long words = 0;
    if (!form.lengths) return BlockListFault::kNoLength;
    if (!number(form, rest.substr(colon + 1), 1, form.most_words, &words))
      return BlockListFault::kBadLength;
    r->words = static_cast<int>(words);
    rest.resize(colon);
  }
  long first = 0, last = 0;
  const std::size_t dash = rest.find('-');
  if (!number(form, rest.substr(0, dash), form.lowest, form.highest, &first))
    return BlockListFault::kBadNumber;
  // Without a dash the item is a range of one block.
  last = first;
  if (dash != std::string::npos &&
      (!number(form, rest.substr(dash + 1), form.lowest, form.highest, &last) || last < first))
    return BlockListFault::kBadRange;
  r->first = static_cast<int>(first);
  r->last = static_cast<int>(last);
  return BlockListFault::kNone;
}

}  // namespace

bool block_area(const std::string& item, bool two_letters, char* area, std::string* rest) {
  std::size_t at = 0;
  // The two-letter names go first; the one-letter test would also match "DB100" and leave "B100"
  // as the number.
  if (two_letters && item.rfind("DB", 0) == 0) {
    *area = 'D';
    at = 2;
  } else if (two_letters && item.rfind("DX", 0) == 0) {
    *area = 'X';
    at = 2;
  } else if (!item.empty() && (item[0] == 'D' || item[0] == 'X')) {
    *area = item[0];
    at = 1;
  } else {
    return false;
  }
  *rest = item.substr(at);
  return true;
}

bool block_list(const std::string& text, const BlockListForm& form, std::vector<BlockRange>* ranges,
                BlockListError* error) {
  if ((form.blanks ? trimmed(text) : text).empty()) {
    *error = {BlockListFault::kEmpty, {}};
    return false;
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    std::string item = text.substr(start, comma == std::string::npos ? comma : comma - start);
    if (form.blanks) item = trimmed(item);
    BlockRange r;
    const BlockListFault fault = parse_item(item, form, &r);
    if (fault != BlockListFault::kNone) {
      *error = {fault, item};
      return false;
    }
    ranges->push_back(r);
    // A trailing comma still leads to one more, empty item, so "D1," ends in kNotABlock.
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

}  // namespace rk512::parse
