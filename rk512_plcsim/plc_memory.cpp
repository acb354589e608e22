/*
 * Keeps the words of each data block in a map and checks every access against a list of ranges.
 * read() and write() both go through block(), which asks length() whether the block exists and
 * creates its storage when it is first touched. load() feeds a text file through write(), so a
 * preset obeys the same limits as a telegram. dump() walks only the storage that exists and writes
 * lines that load() can read back.
 */
#include "plc_memory.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "parse_numbers.h"

namespace rk512::plcsim {

namespace {

constexpr int kWordsPerDumpLine = 8;

// A word as the simulator's numbers are written: decimal, 0x hex or 0 octal.
bool parse_word(const std::string& text, std::uint16_t* word) {
  long v = 0;
  if (!parse::unsigned_c_number(text, 0, 0xFFFF, &v)) return false;
  *word = static_cast<std::uint16_t>(v);
  return true;
}

}  // namespace

Memory::Memory() : ranges_{{'D', 2, 255, 2048}, {'X', 2, 255, 2048}} {}

std::size_t Memory::length(char area, int dbnr) const {
  // The last range that names the block decides, so that a later item can
  // give one block of a range another length.
  std::size_t words = 0;
  // With D 2 to 255 at 2048 words followed by D 100 to 100 at 64 words, DB100 has 64 words and
  // DB101 keeps 2048.
  for (const BlockRange& r : ranges_)
    if (r.area == area && dbnr >= r.first && dbnr <= r.last)
      words = static_cast<std::size_t>(r.words);
  return words;
}

std::vector<std::uint16_t>* Memory::block(char area, int dbnr) {
  const std::size_t words = length(area, dbnr);
  if (words == 0) return nullptr;
  std::vector<std::uint16_t>& b = blocks_[{area, dbnr}];
  // A new entry is empty and gets its zeros here; one made before the range list changed is cut or
  // filled up to the new length.
  if (b.size() != words) b.resize(words, 0);
  return &b;
}

bool Memory::read(char area, int dbnr, std::size_t first, std::size_t count,
                  std::vector<std::uint16_t>* words) {
  std::vector<std::uint16_t>* b = block(area, dbnr);
  // Testing first before subtracting keeps the unsigned difference from wrapping. In a block of
  // 2048 words, first 2040 takes a count of 8 but not 9.
  if (b == nullptr || first > b->size() || count > b->size() - first) return false;
  words->assign(b->begin() + static_cast<std::ptrdiff_t>(first),
                b->begin() + static_cast<std::ptrdiff_t>(first + count));
  return true;
}

bool Memory::write(char area, int dbnr, std::size_t first,
                   const std::vector<std::uint16_t>& words) {
  std::vector<std::uint16_t>* b = block(area, dbnr);
  if (b == nullptr || first > b->size() || words.size() > b->size() - first) return false;
  std::copy(words.begin(), words.end(), b->begin() + static_cast<std::ptrdiff_t>(first));
  return true;
}

// Stops at the first bad line; the lines before it are already stored. The list of blocks must be
// set beforehand, because write() checks against it.
bool Memory::load(const std::string& path, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = "cannot read preset file " + path + ": " + std::strerror(errno);
    return false;
  }
  std::string text;
  int line_number = 0;
  while (std::getline(in, text)) {
    ++line_number;
    if (const std::size_t hash = text.find('#'); hash != std::string::npos) text.resize(hash);
    std::istringstream tokens(text);
    std::string name, first_text, word_text;
    if (!(tokens >> name)) continue;
    const std::string at = path + " line " + std::to_string(line_number) + ": ";
    std::vector<BlockRange> ranges;
    std::string why;
    // A run of words needs one start, so a name that stands for several blocks is turned down.
    if (!parse_block_ranges(name, false, &ranges, &why) || ranges.size() != 1 ||
        ranges[0].first != ranges[0].last) {
      *error = at + "\"" + name + "\" is not one data block";
      return false;
    }
    std::uint16_t first = 0;
    if (!(tokens >> first_text) || !parse_word(first_text, &first)) {
      *error = at + "no first data word";
      return false;
    }
    std::vector<std::uint16_t> words;
    while (tokens >> word_text) {
      std::uint16_t w = 0;
      if (!parse_word(word_text, &w)) {
        *error = at + "\"" + word_text + "\" is not a word (0 to 65535 or 0x0000 to 0xFFFF)";
        return false;
      }
      words.push_back(w);
    }
    if (!write(ranges[0].area, ranges[0].first, first, words)) {
      *error = at + "the words do not fit a data block that exists";
      return false;
    }
  }
  return true;
}

bool Memory::dump(const std::string& path, std::string* error) const {
  std::FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) {
    *error = "cannot write dump file " + path + ": " + std::strerror(errno);
    return false;
  }
  std::fprintf(file, "# rk512_plcsim data blocks: block, first data word, words\n");
  for (const auto& [key, words] : blocks_) {
    for (std::size_t at = 0; at < words.size(); at += kWordsPerDumpLine) {
      const std::size_t n = std::min<std::size_t>(kWordsPerDumpLine, words.size() - at);
      bool all_zero = true;
      for (std::size_t i = 0; i < n; ++i) all_zero = all_zero && words[at + i] == 0;
      // Each line carries its own first data word, so a gap does no harm: load() into fresh memory
      // finds zeros there anyway.
      if (all_zero) continue;
      std::fprintf(file, "D%c%d %zu", key.first == 'D' ? 'B' : 'X', key.second, at);
      for (std::size_t i = 0; i < n; ++i) std::fprintf(file, " 0x%04X", words[at + i]);
      std::fprintf(file, "\n");
    }
  }
  const bool ok = std::ferror(file) == 0;
  // fclose writes out what is still buffered, so a full disk may show only here. It runs whether
  // or not an earlier write failed, which is why ferror is asked first.
  if (std::fclose(file) != 0 || !ok) {
    *error = "cannot write dump file " + path;
    return false;
  }
  return true;
}

}  // namespace rk512::plcsim
