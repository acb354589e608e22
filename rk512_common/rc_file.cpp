/*
 * Loads a file into memory under a size limit and then hands it out line by line. load checks the
 * opened descriptor before it reads, and records any refusal with the details from which message
 * builds its text. next_piece walks the loaded text with a cursor that load sets back to the
 * start.
 */
#include "rc_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace rk512::rc {

namespace {

const char* kind_of(mode_t mode) {
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a pipe";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a plain file";
}

// Closes the descriptor however load leaves.
struct Descriptor {
  int fd;
  ~Descriptor() {
    // A failed open leaves -1 here, with nothing to close.
    if (fd >= 0) close(fd);
  }
};

}  // namespace

bool FileText::load(const char* path) {
  path_ = path;
  text_.clear();
  cursor_ = 0;
  refusal_ = Refusal::kNone;
  error_ = 0;
  kind_ = "";

  // O_NONBLOCK: opening a pipe without a writer must not wait for one.
  const Descriptor file{open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  struct stat st {};
  // fstat asks about the descriptor, not the path, so the file checked is the one read even if the
  // path is replaced meanwhile. When open fails, fstat is skipped and errno is still open's.
  if (file.fd < 0 || fstat(file.fd, &st) != 0) {
    error_ = errno;
    refusal_ = Refusal::kUnreadable;
    return false;
  }
  // A directory has always been an rc-file that cannot be read.
  if (S_ISDIR(st.st_mode)) {
    error_ = EISDIR;
    refusal_ = Refusal::kUnreadable;
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    kind_ = kind_of(st.st_mode);
    refusal_ = Refusal::kNotRegular;
    return false;
  }
  if (st.st_size < 0 || static_cast<std::size_t>(st.st_size) > kMaxFileBytes) {
    refusal_ = Refusal::kTooLarge;
    return false;
  }
  // Read on past the size it gave: one byte beyond the limit tells a file
  // that grew meanwhile, and files of /proc say 0 but hold text.
  text_.reserve(static_cast<std::size_t>(st.st_size));
  char chunk[4096];
  // At exactly kMaxFileBytes the loop reads once more: 0 bytes means the file fits, anything more
  // ends the loop and is refused below. The text thus outgrows the limit by less than one chunk.
  while (text_.size() <= kMaxFileBytes) {
    const ssize_t n = read(file.fd, chunk, sizeof chunk);
    // A signal interrupted the read before any data came; it is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error_ = errno;
      refusal_ = Refusal::kUnreadable;
      text_.clear();
      return false;
    }
    if (n == 0) break;
    text_.append(chunk, static_cast<std::size_t>(n));
  }
  if (text_.size() > kMaxFileBytes) {
    refusal_ = Refusal::kTooLarge;
    text_.clear();
    return false;
  }
  return true;
}

std::string FileText::message() const {
  switch (refusal_) {
    case Refusal::kNone:
      return "";
    case Refusal::kUnreadable:
      return "cannot read rc-file " + path_ + ": " + std::strerror(error_);
    case Refusal::kNotRegular:
      return "rc-file " + path_ + " is not a regular file (" + kind_ + ")";
    case Refusal::kTooLarge:
      return "rc-file " + path_ + " is larger than " + std::to_string(kMaxFileBytes) + " bytes";
  }
  return "";
}

std::string no_key_path_message(const std::string& path) {
  return "rc-file " + path +
         " has no PORT (nor SHMNAME): it names no line, and so no key for the server's segment";
}

// With capacity 4, "ab\ncdef" comes out as "ab\n", "cde" and "f": a line too long for the buffer
// continues in the next call. A capacity below 2 has no room for a byte and its terminator, and
// would never move the cursor.
bool FileText::next_piece(char* piece, std::size_t capacity) {
  if (capacity < 2 || cursor_ >= text_.size()) return false;
  const std::size_t left = std::min(text_.size() - cursor_, capacity - 1);
  const void* newline = std::memchr(text_.data() + cursor_, '\n', left);
  const std::size_t length =
      newline != nullptr ? static_cast<const char*>(newline) - (text_.data() + cursor_) + 1 : left;
  std::memcpy(piece, text_.data() + cursor_, length);
  piece[length] = '\0';
  cursor_ += length;
  return true;
}

}  // namespace rk512::rc
