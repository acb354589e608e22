/*
 * Checks and parses block lists by handing the shared list parser the server's own bounds, then
 * converts its ranges to BlockRange.
 */
#include "option_blocks.h"

#include "block_list.h"
#include "request_rules.h"

namespace rk512::server {

namespace {

parse::BlockListForm list_form() {
  parse::BlockListForm form;
  form.lowest = request::kFirstDataBlock;  // every block a job block can name
  form.highest = 65535;
  form.blanks = true;
  return form;
}

}  // namespace

// An empty string counts as blank too, since the search finds nothing in it.
bool is_blank(const std::string& list) {
  return list.find_first_not_of(" \t") == std::string::npos;
}

bool parse_block_list(const std::string& list, const std::string& subject,
                      std::vector<BlockRange>* ranges, std::string* error) {
  std::vector<parse::BlockRange> parsed;
  parse::BlockListError why;
  if (!parse::block_list(list, list_form(), &parsed, &why)) {
    if (error)
      *error = subject + ": \"" + why.item +
               "\" is not D<n>, X<n>, D<n>-<m> or X<n>-<m> with 2 <= n <= m <= 65535";
    return false;
  }
  // Reached only when the whole list parsed, so a refused list leaves *ranges as it was.
  for (const parse::BlockRange& r : parsed) ranges->push_back({r.area, r.first, r.last});
  return true;
}

}  // namespace rk512::server
