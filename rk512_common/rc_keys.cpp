#include "rc_keys.h"

#include <cstring>
#include <iterator>

namespace rk512::rc {

namespace {

constexpr const char* kSeparators = " \t\n,;";

struct KeyEntry {
  Key key;
  const char* name;
};

// In the order of the Key enumeration, so that key_name can index it.
constexpr KeyEntry kKeys[] = {
    {Key::kClientDebug, "CLIENTDEBUG"},
    {Key::kDebug, "DEBUG"},
    {Key::kIoDebug, "IODEBUG"},
    {Key::kPort, "PORT"},
    {Key::kBaud, "BAUD"},
    {Key::kParity, "PARITY"},
    {Key::kFlow, "FLOW"},
    {Key::kZvz, "ZVZ"},
    {Key::kQvz, "QVZ"},
    {Key::kBwz, "BWZ"},
    {Key::kMmode, "MMODE"},
    {Key::kTds, "TDS"},
    {Key::kTdr, "TDR"},
    {Key::kMaxtrans, "MAXTRANS"},
    {Key::kShmName, "SHMNAME"},
};

static_assert(std::size(kKeys) == kKeyCount);

constexpr bool keys_in_enum_order() {
  for (std::size_t i = 0; i < std::size(kKeys); ++i) {
    if (static_cast<std::size_t>(kKeys[i].key) != i) return false;
  }
  return true;
}
static_assert(keys_in_enum_order());

}  // namespace

// Like strtok over the whole line, but without its hidden state, so that the
// server and the client can both use it freely.
int split(char* line, char* tokens[], int max_tokens) {
  int count = 0;
  char* cursor = line;
  while (count < max_tokens) {
    cursor += std::strspn(cursor, kSeparators);
    if (*cursor == '\0') break;
    tokens[count++] = cursor;
    cursor += std::strcspn(cursor, kSeparators);
    if (*cursor == '\0') break;
    *cursor++ = '\0';
  }
  return count;
}

bool is_comment(const char* token) {
  return token[0] == '#';
}

std::optional<Key> find_key(const char* name) {
  for (const KeyEntry& entry : kKeys) {
    if (std::strcmp(entry.name, name) == 0) return entry.key;
  }
  return std::nullopt;
}

const char* key_name(Key key) {
  return kKeys[static_cast<std::size_t>(key)].name;
}

}  // namespace rk512::rc
