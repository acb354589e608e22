// The server's reading of the rc-file: the same file, tokenizer and keys as
// the clients'.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "line_settings.h"
#include "rc_keys.h"

namespace rk512::server {

struct ServerConfig {
  // The value of every key the file sets (the last line wins); empty when absent.
  std::array<std::string, rc::kKeyCount> values;
  std::array<bool, rc::kKeyCount> present{};
  std::array<int, rc::kKeyCount> line_numbers{};  // of the line that won

  // Every line that set a key, in the file's order: the line settings are
  // checked line by line, so that each bad one is named.
  struct Line {
    rc::Key key;
    std::string value;
    int line_number;
  };
  std::vector<Line> lines;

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

// The server's own checks of what read_server_config read from path, in
// both modes, so that a mistake shows before the first run on the line:
// every line of a line setting (BAUD, PARITY, ...; a trailing carriage
// return ignored) is checked and the last one wins in *settings; a PORT of
// the form tcp:HOST:PORT must be well formed and, naming no file for the
// segment's key, needs SHMNAME. False with one message per failure, naming
// the file, the line, the key and the value.
bool check_server_config(const std::string& path, const ServerConfig& config,
                         line::LineSettings* settings, std::vector<std::string>* errors);

}  // namespace rk512::server
