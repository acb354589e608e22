// The rc-file: lines of a key and a value. The client takes CLIENTDEBUG, PORT
// and SHMNAME; the server's keys are accepted and ignored.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client_internal.h"
#include "rc_file.h"
#include "rc_keys.h"

namespace rk512::client {

namespace {

constexpr int kDebugMin = 0;
constexpr int kDebugMax = 10;
constexpr std::size_t kShmNameSize = sizeof(rk512_cstruct::shm_name);

// Copies src into dst of capacity bytes if it fits with its terminator.
bool copy_if_fits(char* dst, std::size_t capacity, const char* src) {
  const std::size_t length = std::strlen(src);
  if (length >= capacity) return false;
  std::memcpy(dst, src, length + 1);
  return true;
}

int unknown_line() {
  return rc_fatal("cannot", "evaluate", "line:");
}

int set_debug(const char* value) {
  const long level = std::strtol(value, nullptr, 10);
  if (level < kDebugMin || level > kDebugMax) {
    return rc_fatal(rc::key_name(rc::Key::kClientDebug), nullptr, value);
  }
  debug = static_cast<int>(level);
  return rc_set("Debuglevel", nullptr, value);
}

int set_port(const char* value) {
  if (!copy_if_fits(portname, sizeof portname, value)) {
    return rc_fatal(rc::key_name(rc::Key::kPort), nullptr, value);
  }
  return rc_set("Serial Device Name", nullptr, portname);
}

int set_shm_name(const char* value, char* shm_name) {
  // A piece of a line is shorter than shm_name, so this always fits.
  if (!copy_if_fits(shm_name, kShmNameSize, value)) {
    return rc_fatal(rc::key_name(rc::Key::kShmName), nullptr, value);
  }
  return rc_set("shared memory namefile", nullptr, shm_name);
}

}  // namespace

int read_rcfile(const char* path, char* shm_name) {
  rc::FileText file;
  if (!file.load(path)) {
    // One that cannot be opened or read (a directory) says nothing, as
    // ever; one that is no file of text at all, or far too large for one,
    // is a broken rc-file and says which.
    if (file.refusal() == rc::FileText::Refusal::kUnreadable) return RK512_RC_NOT_FOUND;
    std::printf("        ERROR >>>>>>> %s\n", file.message().c_str());
    return RK512_RC_ERROR;
  }
  char line[rc::kLinePiece + 1];
  int result = 0;
  while (file.next_piece(line, sizeof line)) result |= eval_rcfile(line, shm_name);
  // The port name is the default key path: taken only after the whole file,
  // so a PORT line anywhere in it counts.
  if (shm_name[0] == '\0') copy_if_fits(shm_name, kShmNameSize, portname);
  // The attach is still tried, and fails for the empty key path; this line
  // says why before the system's error does.
  if (result == 0 && shm_name[0] == '\0')
    std::printf("        ERROR >>>>>>> %s\n", rc::no_key_path_message(path).c_str());
  return result;
}

int eval_rcfile(char* line, char* shm_name) {
  char* tokens[rc::kMaxTokens];
  const int count = rc::split(line, tokens, rc::kMaxTokens);
  if (count == 0 || rc::is_comment(tokens[0])) return 0;

  const std::optional<rc::Key> key = rc::find_key(tokens[0]);
  if (!key) return unknown_line();
  const char* value = count > 1 ? tokens[1] : nullptr;

  switch (*key) {
    case rc::Key::kClientDebug:
      return value != nullptr ? set_debug(value) : unknown_line();
    case rc::Key::kPort:
      return value != nullptr ? set_port(value) : unknown_line();
    case rc::Key::kShmName:
      return value != nullptr ? set_shm_name(value, shm_name) : unknown_line();
    default:
      return 0;  // the server's keys
  }
}

int rc_fatal(const char* name, const char* text, const char* value) {
  std::printf("        ERROR >>>>>>> %s", name);
  if (text != nullptr) {
    std::printf(" %s ", text);
  } else {
    std::printf(" illegal value ");
  }
  std::printf("%s\n", value);
  return RK512_RC_ERROR;
}

int rc_set(const char* label, const char* text, const char* value) {
  if (debug > 0) {
    std::printf("   %s", label);
    if (text != nullptr) {
      std::printf(" %s ", text);
    } else {
      std::printf(" set to ");
    }
    std::printf("%s\n", value);
  }
  return 0;
}

}  // namespace rk512::client
