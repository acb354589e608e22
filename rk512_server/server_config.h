// The server's reading of the rc-file: the same file, tokenizer and keys as
// the clients'.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "rc_keys.h"

namespace rk512::server {

inline constexpr int kRcKeyCount = 15;

struct ServerConfig {
  // The value of every key the file sets (the last line wins); empty when absent.
  std::array<std::string, kRcKeyCount> values;
  std::array<bool, kRcKeyCount> present{};

  const std::string& value(rc::Key key) const { return values[static_cast<std::size_t>(key)]; }
  bool has(rc::Key key) const { return present[static_cast<std::size_t>(key)]; }
  // The segment's key path: SHMNAME, else PORT; empty when neither is set.
  const std::string& key_path() const;
};

// Reads path into *config. False when the file cannot be read or a line
// fails (unknown key, or PORT or SHMNAME without a value); every failing
// line adds one message to *errors, and every line is read.
bool read_server_config(const std::string& path, ServerConfig* config,
                        std::vector<std::string>* errors);

}  // namespace rk512::server
