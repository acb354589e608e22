#include "server_config.h"

#include <cstring>

#include "rc_file.h"
#include "transport.h"

namespace rk512::server {

namespace {

bool needs_value(rc::Key key) {
  return key == rc::Key::kPort || key == rc::Key::kShmName;
}

std::string where(const std::string& path, int line_number) {
  return path + " line " + std::to_string(line_number) + ": ";
}

// One line (or one piece of a long line). Empty lines and comments pass.
bool eval_line(char* line, int line_number, const std::string& location, ServerConfig* config,
               std::vector<std::string>* errors) {
  char* tokens[rc::kMaxTokens];
  const int count = rc::split(line, tokens, rc::kMaxTokens);
  if (count == 0 || rc::is_comment(tokens[0])) return true;
  const std::optional<rc::Key> key = rc::find_key(tokens[0]);
  if (!key) {
    errors->push_back(location + "unknown key " + tokens[0]);
    return false;
  }
  if (count < 2 && needs_value(*key)) {
    errors->push_back(location + tokens[0] + " has no value");
    return false;
  }
  const auto index = static_cast<std::size_t>(*key);
  config->values[index] = count >= 2 ? tokens[1] : "";
  config->present[index] = true;
  config->line_numbers[index] = line_number;
  config->lines.push_back({*key, config->values[index], line_number});
  return true;
}

}  // namespace

const std::string& ServerConfig::key_path() const {
  return has(rc::Key::kShmName) ? value(rc::Key::kShmName) : value(rc::Key::kPort);
}

bool read_server_config(const std::string& path, ServerConfig* config,
                        std::vector<std::string>* errors) {
  rc::FileText file;
  if (!file.load(path.c_str())) {
    errors->push_back(file.message());
    return false;
  }
  bool ok = true;
  int line_number = 1;
  char piece[rc::kLinePiece + 1];
  while (file.next_piece(piece, sizeof piece)) {
    // A longer line arrives in pieces, each read as a line of its own, the
    // same way the clients read it.
    const bool line_ends = std::strchr(piece, '\n') != nullptr;
    ok = eval_line(piece, line_number, where(path, line_number), config, errors) && ok;
    if (line_ends) ++line_number;
  }
  return ok;
}

bool check_server_config(const std::string& path, const ServerConfig& config,
                         line::LineSettings* settings, std::vector<std::string>* errors) {
  bool ok = true;
  for (const ServerConfig::Line& line : config.lines) {
    if (!line::is_line_key(line.key)) continue;
    std::string error;
    if (!line::apply_line_setting(line.key, line.value, settings, &error)) {
      errors->push_back(where(path, line.line_number) + error);
      ok = false;
    }
  }
  // PORT and SHMNAME are taken exactly as the clients take them, carriage
  // return and all, so that both sides derive the same key.
  const std::string& port = config.value(rc::Key::kPort);
  if (config.has(rc::Key::kPort) && line::is_tcp_port(port)) {
    const std::string at =
        where(path, config.line_numbers[static_cast<std::size_t>(rc::Key::kPort)]);
    std::string error;
    if (!line::parse_tcp_port(port, &error)) {
      errors->push_back(at + error);
      ok = false;
    }
    if (!config.has(rc::Key::kShmName)) {
      errors->push_back(at + "PORT " + line::printable(port) +
                        " names no file for the segment's key: SHMNAME is required "
                        "(the path of an existing file)");
      ok = false;
    }
  }
  return ok;
}

}  // namespace rk512::server
