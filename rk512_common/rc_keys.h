// The rc-file's tokenizer and key table, shared by the client library and
// the server so that both read the same file the same way.
#pragma once

#include <optional>

namespace rk512::rc {

// The keys of the rc-file. The client uses CLIENTDEBUG, PORT and SHMNAME;
// the others belong to the server.
enum class Key {
  kClientDebug,
  kDebug,
  kIoDebug,
  kPort,
  kBaud,
  kParity,
  kFlow,
  kZvz,
  kQvz,
  kBwz,
  kMmode,
  kTds,
  kTdr,
  kMaxtrans,
  kShmName,  // the last: kKeyCount counts up to it
};
inline constexpr int kKeyCount = static_cast<int>(Key::kShmName) + 1;

inline constexpr int kMaxTokens = 20;   // at most this many tokens are split off
inline constexpr int kLinePiece = 509;  // longest piece of a line read at once

// Splits line in place at runs of blank, tab, newline, comma and semicolon.
// Stores at most max_tokens token addresses and returns their count.
int split(char* line, char* tokens[], int max_tokens);

// True for a token that starts a comment ("#" as its first character).
bool is_comment(const char* token);

// The key of exactly this name (case-sensitive), or nullopt.
std::optional<Key> find_key(const char* name);

// The name of a key as written in the file.
const char* key_name(Key key);

}  // namespace rk512::rc
