// The simulated controller's data blocks DB and DX: which exist and how
// long they are, the words, a preset file read at start and the dump written
// at exit.
//
// Preset and dump share one form, a line per run of words:
//   # comment
//   DB100 0 0x0001 0x0002 3 4        block, first data word, the words
//   DX5 16 0xFFFF
// Words are decimal or hexadecimal after 0x. The dump writes 8 words a
// line in hexadecimal and leaves out lines that are all 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "plcsim_options.h"

namespace rk512::plcsim {

class Memory {
 public:
  // Every DB and DX from 2 to 255 with 2048 words.
  Memory();
  // Replaces the list of blocks that exist.
  void set_blocks(std::vector<BlockRange> ranges) { ranges_ = std::move(ranges); }

  bool exists(char area, int dbnr) const { return length(area, dbnr) > 0; }
  // Words in the block; 0 when it does not exist.
  std::size_t length(char area, int dbnr) const;

  // Copies words out or in; false (nothing moved) outside the block.
  bool read(char area, int dbnr, std::size_t first, std::size_t count,
            std::vector<std::uint16_t>* words);
  bool write(char area, int dbnr, std::size_t first, const std::vector<std::uint16_t>& words);

  bool load(const std::string& path, std::string* error);
  bool dump(const std::string& path, std::string* error) const;

 private:
  std::vector<std::uint16_t>* block(char area, int dbnr);
  std::vector<BlockRange> ranges_;
  // Allocated on first use.
  std::map<std::pair<char, int>, std::vector<std::uint16_t>> blocks_;
};

}  // namespace rk512::plcsim
