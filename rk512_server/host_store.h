// The durable store of the host blocks: their words and the coordination
// flags, kept in one file across restarts.
//
// Every store writes the whole image into a new file beside the old one
// (a name made by mkostemp), syncs it, renames it over the old and syncs
// the directory: a crash at any moment leaves the old file or the new one,
// never a mix. A file that is not exactly an image of ours (other magic or
// version, a wrong length, a checksum that does not match, a block list out
// of order) is refused whole, never loaded in part.
//
// File layout, all numbers little-endian:
//   offset  size       field
//   0       8          magic "RK512HB\0"
//   8       4          version, 1
//   12      4          block count N
//   16      4          words per block, 2048
//   20      4          flag bytes, 255
//   24      4 * N      block list, ascending: type ('D' or 'X'), 0, number (16 bits)
//   ...     256        flag bytes 0 to 254 (bit b of byte n: flag n.b), one byte 0
//   ...     4096 * N   the blocks' words, in the order of the list
//   end-4   4          CRC-32 (IEEE) of everything before it
//
// Against the configured block list: a block in the file that is not
// configured refuses the file (its words would be gone with the next
// store); a configured block that the file does not hold starts at zero
// (nothing is lost), and load() names it.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <vector>

namespace rk512::server {

inline constexpr int kHostBlockWords = 2048;  // data words 0 to 2047
inline constexpr int kHostFlagBytes = 255;    // flag bytes 0 to 254, bits 0 to 7

struct HostBlockId {
  char area = 'D';  // 'D' (DB) or 'X' (DX)
  std::uint16_t db = 0;
  auto operator<=>(const HostBlockId&) const = default;
};

// "DB 200", "DX 5": as logs and messages name a block.
std::string block_name(HostBlockId id);

using HostWords = std::array<std::uint16_t, kHostBlockWords>;

// What the store keeps.
struct HostImage {
  std::vector<HostBlockId> blocks;  // ascending, no block twice
  std::vector<HostWords> words;     // one per block, in the same order
  std::array<std::uint8_t, kHostFlagBytes> flags{};
};

// Bytes of a file holding n blocks.
std::size_t host_store_size(std::size_t blocks);

class HostStore {
 public:
  explicit HostStore(std::string path) : path_(std::move(path)) {}

  const std::string& path() const { return path_; }

  // Fills image->words and image->flags from the file for the blocks of
  // image->blocks (set by the caller). A missing file leaves them all zero
  // and *found false; it is created by the first save(). A configured block
  // the file does not hold stays zero and goes into *not_in_file. False, with
  // the file and the reason in *error, for a file that is refused; the image
  // is then all zero. The file is never opened through a symbolic link.
  bool load(HostImage* image, bool* found, std::vector<HostBlockId>* not_in_file,
            std::string* error) const;

  // Writes image durably: on true, a crash from now on finds it. On false
  // (the reason in *error) a crash finds the old image, or, where only the
  // last sync of the directory failed, perhaps the new one; never a mix.
  bool save(const HostImage& image, std::string* error);

  // Whether a file can be created beside path: a store that cannot be
  // written is better found at start than at the first store.
  bool check_writable(std::string* error) const;

 private:
  std::string path_;
  std::vector<unsigned char> buffer_;  // kept between saves
};

}  // namespace rk512::server
