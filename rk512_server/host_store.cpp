/*
 * Writes the whole host block image to one checksummed file and reads it back. The file holds a
 * header, the block list, the flags, the words of each block in list order and a CRC over all of
 * that, with numbers stored low byte first. load() checks size, checksum and block list before it
 * moves any data, and a refusal leaves the image zeroed. save() builds the file in buffer_, writes
 * it under a temporary name and renames it over the old one, so that the path names either the old
 * file or the new one.
 */
#include "host_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace rk512::server {

namespace {

constexpr unsigned char kMagic[8] = {'R', 'K', '5', '1', '2', 'H', 'B', '\0'};
constexpr std::uint32_t kVersion = 1;
// Magic 8 bytes, then four numbers of 4 bytes each: version, block count, words in a block, flag
// bytes.
constexpr std::size_t kHeaderBytes = 24;
constexpr std::size_t kFlagArea = kHostFlagBytes + 1;  // padded to an even length
constexpr std::size_t kBlockBytes = 2 * kHostBlockWords;
constexpr std::size_t kChecksumBytes = 4;
// Every block a list can name: D and X, 2 to 65535.
constexpr std::uint32_t kMostBlocks = 2 * (65535 - 1);

// CRC-32 as in Ethernet and zlib (reflected, polynomial 0xEDB88320), eight
// bytes a step by eight tables (a store of 256 blocks is a megabyte).
struct CrcTables {
  // t[0][n] is the remainder of byte n alone, t[k][n] that of n followed by k zero bytes.
  std::uint32_t t[8][256];
  constexpr CrcTables() : t() {
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[0][n] = c;
    }
    for (std::uint32_t n = 0; n < 256; ++n)
      for (int k = 1; k < 8; ++k) t[k][n] = (t[k - 1][n] >> 8) ^ t[0][t[k - 1][n] & 0xFF];
  }
};
constexpr CrcTables kCrc;

std::uint32_t crc32(const unsigned char* data, std::size_t n) {
  std::uint32_t c = 0xFFFFFFFFu;
  // Eight bytes fold into one step: the first still has seven bytes behind it and goes through
  // table 7, the last through table 0. An input of 13 bytes takes one such step and five single
  // ones below.
  for (; n >= 8; n -= 8, data += 8) {
    const std::uint32_t lo =
        c ^ (data[0] | data[1] << 8 | data[2] << 16 | static_cast<std::uint32_t>(data[3]) << 24);
    c = kCrc.t[7][lo & 0xFF] ^ kCrc.t[6][(lo >> 8) & 0xFF] ^ kCrc.t[5][(lo >> 16) & 0xFF] ^
        kCrc.t[4][lo >> 24] ^ kCrc.t[3][data[4]] ^ kCrc.t[2][data[5]] ^ kCrc.t[1][data[6]] ^
        kCrc.t[0][data[7]];
  }
  for (; n > 0; --n, ++data) c = kCrc.t[0][(c ^ *data) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void put16(unsigned char* at, std::uint16_t v) {
  at[0] = static_cast<unsigned char>(v);
  at[1] = static_cast<unsigned char>(v >> 8);
}

// Low byte first whatever the machine's own order: 0x12345678 is stored as 78 56 34 12.
void put32(unsigned char* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(v >> (8 * i));
}

std::uint16_t get16(const unsigned char* at) {
  return static_cast<std::uint16_t>(at[0] | (at[1] << 8));
}

std::uint32_t get32(const unsigned char* at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | at[i];
  return v;
}

// "/a/store" gives "/a", "/store" gives "/", and a bare "store" gives ".".
std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// write() may take only part of the data or be interrupted by a signal, so the loop goes on from
// where it stopped. On false, errno still holds the cause.
bool write_all(int fd, const unsigned char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t written = write(fd, data, n);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    n -= static_cast<std::size_t>(written);
  }
  return true;
}

// Reads up to n bytes; fewer only at the end of the file.
bool read_all(int fd, unsigned char* data, std::size_t n, std::size_t* got) {
  *got = 0;
  while (*got < n) {
    const ssize_t r = read(fd, data + *got, n - *got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) break;
    *got += static_cast<std::size_t>(r);
  }
  return true;
}

std::string with_errno(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
}

// Sizes words to the block list, which stays as it is; load() relies on this for the slots it
// fills.
void clear_words(HostImage* image) {
  image->words.assign(image->blocks.size(), HostWords{});
  image->flags.fill(0);
}

}  // namespace

std::string block_name(HostBlockId id) {
  return std::string(id.area == 'X' ? "DX " : "DB ") + std::to_string(id.db);
}

// One block takes 24 + 4 + 256 + 4096 + 4 = 4384 bytes.
std::size_t host_store_size(std::size_t blocks) {
  return kHeaderBytes + 4 * blocks + kFlagArea + kBlockBytes * blocks + kChecksumBytes;
}

// image->blocks must be filled in and sorted by the caller: it says which blocks are wanted, and
// the file's blocks are matched to it. A file that does not exist is a success with *found false.
bool HostStore::load(HostImage* image, bool* found, std::vector<HostBlockId>* not_in_file,
                     std::string* error) const {
  clear_words(image);
  *found = false;
  not_in_file->clear();
  const std::string subject = "host store " + path_;
  const auto refuse = [&](const std::string& reason) {
    *error = subject + ": " + reason;
    clear_words(image);
    return false;
  };

  // Never through a link, never waiting on a pipe put in its place.
  const int fd = open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, since later calls may overwrite errno.
    const int open_error = errno;
    if (open_error == ENOENT) return true;  // starts at zero, created by the first store
    if (open_error == ELOOP) return refuse("is a symbolic link; not following it");
    return refuse(with_errno("cannot open it", open_error));
  }
  // Looked at through the open descriptor, so the file tested is the one read.
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    const int stat_error = errno;
    close(fd);
    return refuse(with_errno("cannot look at it", stat_error));
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return refuse("is not a regular file");
  }
  // Read one byte more than the size said, so that a file that grew since is
  // seen as too long rather than read in part.
  const std::size_t size = static_cast<std::size_t>(st.st_size);
  std::vector<unsigned char> data(size + 1);
  std::size_t got = 0;
  const bool read_ok = read_all(fd, data.data(), data.size(), &got);
  const int read_error = errno;
  close(fd);
  if (!read_ok) return refuse(with_errno("cannot read it", read_error));
  *found = true;

  if (got < kHeaderBytes) return refuse("truncated: " + std::to_string(got) + " bytes");
  if (std::memcmp(data.data(), kMagic, sizeof kMagic) != 0)
    return refuse("not a host store (its first bytes are not the magic of one)");
  const std::uint32_t version = get32(&data[8]);
  if (version != kVersion)
    return refuse("version " + std::to_string(version) + "; this server reads version " +
                  std::to_string(kVersion));
  const std::uint32_t count = get32(&data[12]);
  if (get32(&data[16]) != kHostBlockWords || get32(&data[20]) != kHostFlagBytes)
    return refuse("its blocks or flags are not of this server's size");
  // Bounds count before a size is worked out from it; only once that size matches the file is
  // count used for an allocation and for offsets.
  if (count > kMostBlocks)
    return refuse("says it holds " + std::to_string(count) + " blocks, more than there are");
  const std::size_t expected = host_store_size(count);
  if (got != expected)
    return refuse(std::string(got < expected ? "truncated" : "too long") + ": " +
                  std::to_string(got) + " bytes where its block list needs " +
                  std::to_string(expected));
  const std::uint32_t stored = get32(&data[expected - kChecksumBytes]);
  if (crc32(data.data(), expected - kChecksumBytes) != stored)
    return refuse("its checksum does not match (damaged, or written in part)");

  // Where each block of the file goes in the image; all checked before any
  // word moves.
  std::vector<std::size_t> slot(count);
  std::vector<bool> filled(image->blocks.size(), false);
  const unsigned char* list = &data[kHeaderBytes];
  HostBlockId previous{};
  for (std::uint32_t i = 0; i < count; ++i) {
    // An entry is the area letter, a zero byte and the number: DB 200 is 44 00 C8 00 in hex. The
    // strictly rising order tested below rules out a block listed twice, so no two entries share a
    // slot.
    const HostBlockId id{static_cast<char>(list[4 * i]), get16(&list[4 * i + 2])};
    if ((id.area != 'D' && id.area != 'X') || list[4 * i + 1] != 0 || id.db < 2 ||
        (i > 0 && !(previous < id)))
      return refuse("its block list is not one of ours (entry " + std::to_string(i) + ")");
    previous = id;
    const auto at = std::lower_bound(image->blocks.begin(), image->blocks.end(), id);
    if (at == image->blocks.end() || *at != id)
      return refuse("holds " + block_name(id) +
                    ", which is no host block now; its words would be lost with the next store");
    slot[i] = static_cast<std::size_t>(at - image->blocks.begin());
    filled[slot[i]] = true;
  }
  const unsigned char* flags = list + 4 * count;
  std::copy_n(flags, kHostFlagBytes, image->flags.begin());
  // Only kHostFlagBytes were copied; kFlagArea also steps over the padding byte.
  const unsigned char* words = flags + kFlagArea;
  for (std::uint32_t i = 0; i < count; ++i) {
    HostWords& block = image->words[slot[i]];
    const unsigned char* from = words + kBlockBytes * i;
    // On a little-endian machine words in memory already have the file's byte order, so the block
    // is copied whole.
    if constexpr (std::endian::native == std::endian::little)
      std::memcpy(block.data(), from, kBlockBytes);
    else
      for (int w = 0; w < kHostBlockWords; ++w)
        block[static_cast<std::size_t>(w)] = get16(from + 2 * w);
  }
  // The words of these blocks stay at the zeros clear_words() put there.
  for (std::size_t b = 0; b < image->blocks.size(); ++b)
    if (!filled[b]) not_in_file->push_back(image->blocks[b]);
  return true;
}

// image.words must hold one entry for each block, as the buffer is sized from the blocks alone,
// and the blocks must be in rising order or load() refuses the file.
bool HostStore::save(const HostImage& image, std::string* error) {
  const std::size_t count = image.blocks.size();
  const std::size_t size = host_store_size(count);
  // The zero fill also sets the bytes not written below: the second of each list entry and the
  // padding after the flags.
  buffer_.assign(size, 0);
  unsigned char* at = buffer_.data();
  std::memcpy(at, kMagic, sizeof kMagic);
  put32(at + 8, kVersion);
  put32(at + 12, static_cast<std::uint32_t>(count));
  put32(at + 16, kHostBlockWords);
  put32(at + 20, kHostFlagBytes);
  at += kHeaderBytes;
  for (const HostBlockId& id : image.blocks) {
    at[0] = static_cast<unsigned char>(id.area);
    put16(at + 2, id.db);
    at += 4;
  }
  std::copy(image.flags.begin(), image.flags.end(), at);
  at += kFlagArea;
  for (const HostWords& block : image.words) {
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(at, block.data(), kBlockBytes);
      at += kBlockBytes;
    } else {
      for (const std::uint16_t word : block) {
        put16(at, word);
        at += 2;
      }
    }
  }
  // at now stands on the last four bytes, which the checksum itself leaves out.
  put32(at, crc32(buffer_.data(), size - kChecksumBytes));

  const std::string subject = "host store " + path_;
  // The directory first: a store that cannot be made durable fails before
  // the old file is replaced.
  const int dir = open(directory_of(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    *error = with_errno(subject + ": cannot open its directory", errno);
    return false;
  }
  // A name nobody can guess, created exclusively: a link planted beside the
  // file cannot redirect the write. mkostemp makes it 0600, which suits
  // plant data.
  std::string pattern = path_ + ".XXXXXX";
  // mkostemp writes the chosen name into its argument, so it needs a writable copy ending in a
  // zero byte.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    *error = with_errno(subject + ": cannot create " + pattern, errno);
    close(dir);
    return false;
  }
  const std::string temporary = name.data();
  // The temporary file's descriptor must be closed before this is called; the temporary file is
  // removed and the old file stays in place.
  const auto failed = [&](const std::string& what, int cause) {
    *error = with_errno(subject + ": " + what, cause);
    unlink(temporary.c_str());
    close(dir);
    return false;
  };
  // Synced before the rename, so that after a crash the path does not name a file whose contents
  // never reached the disk.
  if (!write_all(fd, buffer_.data(), size) || fsync(fd) != 0) {
    const int write_error = errno;
    close(fd);
    return failed("cannot write " + temporary, write_error);
  }
  if (close(fd) != 0) return failed("cannot write " + temporary, errno);
  // rename replaces whatever is at the path, a symbolic link included,
  // without following it.
  if (rename(temporary.c_str(), path_.c_str()) != 0)
    return failed("cannot rename " + temporary + " to " + path_, errno);
  // Only once the directory is synced does a crash find the new file.
  const bool synced = fsync(dir) == 0;
  const int sync_error = errno;
  close(dir);
  if (!synced) {
    *error = with_errno(subject + ": cannot sync its directory", sync_error);
    return false;
  }
  return true;
}

// Makes the same kind of temporary file as save(), in the same directory, and removes it at once;
// the store's own path is not touched.
bool HostStore::check_writable(std::string* error) const {
  std::string pattern = path_ + ".XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    *error = with_errno("host store " + path_ + ": cannot create a file beside it", errno);
    return false;
  }
  close(fd);
  unlink(name.data());
  return true;
}

}  // namespace rk512::server
