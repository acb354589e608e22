// Arbitrary bytes as an rc-file, read by the client library and by the
// server. Both read the same file with the same tokenizer and keys, so
// besides not crashing they must agree on the key path and on failure.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client_internal.h"
#include "fuzz_check.h"
#include "line_settings.h"
#include "rc_keys.h"
#include "server_config.h"

namespace {

namespace client = rk512::client;
using rk512::rc::Key;

// One temporary file for the whole run, rewritten for every input. A plain
// array, so that it outlives the exit handler that removes the file.
char rc_name[] = "/tmp/rk512_fuzz_rcXXXXXX";

const char* rc_path() {
  static const bool made = [] {
    const int fd = mkstemp(rc_name);
    FUZZ_REQUIRE(fd >= 0, "mkstemp failed");
    close(fd);
    std::atexit([] { unlink(rc_name); });
    // The client's echo of its settings goes to stdout: not wanted here.
    FUZZ_REQUIRE(std::freopen("/dev/null", "w", stdout) != nullptr, "cannot silence stdout");
    return true;
  }();
  (void)made;
  return rc_name;
}

void write_file(const char* path, const std::uint8_t* data, std::size_t size) {
  std::FILE* file = std::fopen(path, "wb");
  FUZZ_REQUIRE(file != nullptr, "cannot write %s", path);
  FUZZ_REQUIRE(std::fwrite(data, 1, size, file) == size, "short write");
  std::fclose(file);
}

bool terminated_within(const char* text, std::size_t capacity) {
  return std::memchr(text, '\0', capacity) != nullptr;
}

bool holds_separator(const std::string& value) {
  return value.find_first_of(" \t\n,;") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* path = rc_path();
  write_file(path, data, size);

  // Every run starts from the state of a fresh process.
  debug = 0;
  std::memset(client::portname, 0, sizeof client::portname);
  char* shm_name = client::rk512_cstruct_array[0].shm_name;
  std::memset(shm_name, 0, sizeof client::rk512_cstruct_array[0].shm_name);

  const int client_result = client::read_rcfile(path, shm_name);
  std::fflush(stdout);
  FUZZ_REQUIRE(client_result == 0 || client_result == -2, "result %d", client_result);
  FUZZ_REQUIRE(debug >= 0 && debug <= 10, "debug %d", debug);
  FUZZ_REQUIRE(terminated_within(client::portname, sizeof client::portname), "portname");
  FUZZ_REQUIRE(terminated_within(shm_name, sizeof client::rk512_cstruct_array[0].shm_name),
               "shm_name");

  rk512::server::ServerConfig config;
  std::vector<std::string> errors;
  const bool server_ok = rk512::server::read_server_config(path, &config, &errors);
  FUZZ_REQUIRE(server_ok == errors.empty(), "ok %d with %zu errors", server_ok, errors.size());
  for (int k = 0; k < rk512::rc::kKeyCount; ++k) {
    const auto key = static_cast<Key>(k);
    FUZZ_REQUIRE(!holds_separator(config.value(key)), "value of %s", rk512::rc::key_name(key));
    FUZZ_REQUIRE(config.has(key) || config.value(key).empty(), "value of absent %s",
                 rk512::rc::key_name(key));
  }

  // The server's own checks of the line settings: whatever they refuse is
  // named, and what they take is within the keys' bounds.
  rk512::line::LineSettings settings;
  std::vector<std::string> check_errors;
  const bool checked = rk512::server::check_server_config(path, config, &settings, &check_errors);
  FUZZ_REQUIRE(checked == check_errors.empty(), "checked %d with %zu errors", checked,
               check_errors.size());
  FUZZ_REQUIRE(settings.baud >= 300 && settings.baud <= 115200, "BAUD %d", settings.baud);
  FUZZ_REQUIRE(settings.max_data_bytes >= 2 && settings.max_data_bytes <= 128 &&
                   settings.max_data_bytes % 2 == 0,
               "MAXTRANS %d", settings.max_data_bytes);
  FUZZ_REQUIRE(settings.zvz.count() >= 1 && settings.qvz.count() >= 1 && settings.bwz.count() >= 1,
               "a time of 0");
  FUZZ_REQUIRE(settings.setup_attempts >= 1 && settings.transmit_attempts >= 1, "no attempts");

  // A line the server refuses, the client refuses too.
  FUZZ_REQUIRE(server_ok || client_result != 0, "server failed, client passed");
  if (config.has(Key::kShmName)) {
    FUZZ_REQUIRE(config.value(Key::kShmName) == shm_name, "SHMNAME \"%s\" vs \"%s\"",
                 config.value(Key::kShmName).c_str(), shm_name);
  } else if (!config.has(Key::kPort)) {
    FUZZ_REQUIRE(shm_name[0] == '\0', "key path \"%s\" without SHMNAME or PORT", shm_name);
  }
  return 0;
}
