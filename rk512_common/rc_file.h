// Bringing an rc-file into memory, the same guarded way for the client
// library, the server, the rk512 tool and the simulator: the file is read
// whole before any line is looked at, so that a device, a pipe or a file
// that never ends cannot keep a reader busy for ever.
#pragma once

#include <cstddef>
#include <string>

namespace rk512::rc {

// Far more than any rc-file needs (its 15 keys fit in a few hundred bytes),
// small enough to read at once.
inline constexpr std::size_t kMaxFileBytes = 1024 * 1024;

class FileText {
 public:
  enum class Refusal {
    kNone,
    kUnreadable,  // cannot be opened or read (a directory among them)
    kNotRegular,  // a device, a pipe, a socket
    kTooLarge,    // more than kMaxFileBytes
  };

  // Opens path without blocking on a pipe or taking a terminal, looks at
  // what it opened, and reads it whole: a regular file of at most
  // kMaxFileBytes, also when it grows meanwhile. False with refusal() set
  // otherwise.
  bool load(const char* path);

  Refusal refusal() const { return refusal_; }
  // What was refused, naming the file: "rc-file PATH is not a regular file
  // (a character device)". Empty after a load that succeeded.
  std::string message() const;

  // The next piece of the text as std::fgets gives it into a buffer of
  // capacity bytes: up to and including a newline, at most capacity - 1
  // bytes, terminated. False at the end of the text.
  bool next_piece(char* piece, std::size_t capacity);

 private:
  std::string path_;
  std::string text_;
  std::size_t cursor_ = 0;
  Refusal refusal_ = Refusal::kNone;
  int error_ = 0;          // kUnreadable: the system's error number
  const char* kind_ = "";  // kNotRegular: what the file is
};

// What is said of an rc-file that names neither PORT nor SHMNAME: it gives
// no key path for the server's segment. PORT comes first, as the key every
// server on a line needs; SHMNAME only moves the key elsewhere.
std::string no_key_path_message(const std::string& path);

}  // namespace rk512::rc
