// A list of data blocks as the server's options name them: D<n>, X<n>,
// D<n>-<m> and X<n>-<m>, separated by commas, blanks around an entry
// allowed, 2 <= n <= m <= 65535. Shared by the simulation's blocks and the
// host blocks; the list's grammar is the programs' one (block_list.h).
#pragma once

#include <string>
#include <vector>

namespace rk512::server {

struct BlockRange {
  char dwtyp;  // 'D' or 'X'
  long first;  // 2 to 65535, first <= last
  long last;
};

// Nothing but blanks: a list that names no block.
bool is_blank(const std::string& list);

// Appends the list's ranges to *ranges. False on the first entry that is not
// one of the four forms, with the reason in *error, led by subject (such as
// "simulated blocks").
bool parse_block_list(const std::string& list, const std::string& subject,
                      std::vector<BlockRange>* ranges, std::string* error);

}  // namespace rk512::server
