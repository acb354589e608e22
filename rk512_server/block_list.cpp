#include "block_list.h"

#include <algorithm>
#include <cstdlib>

#include "request_rules.h"

namespace rk512::server {

namespace {

// Every block number a job block can name, from the first that holds data.
constexpr long kFirstBlock = request::kFirstDataBlock;
constexpr long kLastBlock = 65535;

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// A block number of the list, 2 to 65535, taking the whole of text.
bool parse_number(const std::string& text, long* value) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  if (text.size() > 5) return false;
  *value = std::strtol(text.c_str(), nullptr, 10);
  return *value >= kFirstBlock && *value <= kLastBlock;
}

// D<n>, X<n>, D<n>-<m> or X<n>-<m>.
bool parse_range(const std::string& entry, BlockRange* range) {
  if (entry.size() < 2 || (entry[0] != 'D' && entry[0] != 'X')) return false;
  range->dwtyp = entry[0];
  const std::string rest = entry.substr(1);
  const auto dash = rest.find('-');
  if (dash == std::string::npos) {
    if (!parse_number(rest, &range->first)) return false;
    range->last = range->first;
    return true;
  }
  return parse_number(rest.substr(0, dash), &range->first) &&
         parse_number(rest.substr(dash + 1), &range->last) && range->first <= range->last;
}

}  // namespace

bool is_blank(const std::string& list) {
  return trimmed(list).empty();
}

bool parse_block_list(const std::string& list, const std::string& subject,
                      std::vector<BlockRange>* ranges, std::string* error) {
  std::size_t start = 0;
  while (start <= list.size()) {
    const auto comma = std::min(list.find(',', start), list.size());
    const std::string entry = trimmed(list.substr(start, comma - start));
    BlockRange range{};
    if (!parse_range(entry, &range)) {
      if (error)
        *error = subject + ": \"" + entry +
                 "\" is not D<n>, X<n>, D<n>-<m> or X<n>-<m> with 2 <= n <= m <= 65535";
      return false;
    }
    ranges->push_back(range);
    start = comma + 1;
  }
  return true;
}

}  // namespace rk512::server
