// rk512 status from inside: it finds the segment under the key path the
// client library would use, its attach cannot write, and its view takes a
// field only from a layout that has it.
#include <gtest/gtest.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "client_internal.h"
#include "rk512_client.h"
#include "status.h"
#include "test_support.h"

namespace {

using rk512::test::StdoutCapture;
using rk512::test::TempDir;
using rk512::test::write_file;

// Every row is read by the library's own reader and by the tool's; both
// must give the same result and the same key path.
TEST(Rk512StatusParts, FindsTheKeyPathAsTheLibraryDoes) {
  TempDir dir;
  struct Row {
    const char* name;
    std::string content;
    int result;
    std::string key_path;
  };
  const Row rows[] = {
      {"SHMNAME alone", "SHMNAME /tmp/key\n", 0, "/tmp/key"},
      {"PORT alone", "PORT /dev/ttyS1\n", 0, "/dev/ttyS1"},
      {"SHMNAME wins over PORT", "SHMNAME /k\nPORT /dev/ttyS1\n", 0, "/k"},
      {"the last SHMNAME wins", "SHMNAME /a\nSHMNAME /b\n", 0, "/b"},
      {"separators and comments", "# line\n\n ;,SHMNAME,\t/c;x\nCLIENTDEBUG 0\n", 0, "/c"},
      {"the server's keys are ignored", "BAUD 19200\nPARITY E\nSHMNAME /d\n", 0, "/d"},
      {"neither", "CLIENTDEBUG 0\n", 0, ""},
      {"an unknown key", "SHMNAME /e\nBOGUS 1\n", RK512_RC_ERROR, ""},
      {"SHMNAME without a value", "SHMNAME\n", RK512_RC_ERROR, ""},
      {"CLIENTDEBUG out of range", "CLIENTDEBUG 11\nSHMNAME /f\n", RK512_RC_ERROR, ""},
      {"PORT too long", "PORT /" + std::string(126, 'p') + "\n", RK512_RC_ERROR, ""},
      {"a line read in two pieces", "#" + std::string(600, 'a') + "\nSHMNAME /g\n", RK512_RC_ERROR,
       ""},
  };
  for (const Row& row : rows) {
    const std::string path = dir.file("rc");
    write_file(path, row.content);
    char shm_name[sizeof(rk512_cstruct::shm_name)] = {};
    rk512::client::portname[0] = '\0';  // the library keeps it from an earlier read
    StdoutCapture quiet;                // the library reports a bad line on stdout
    const int library = rk512::client::read_rcfile(path.c_str(), shm_name);
    quiet.finish();
    std::string tool_path;
    const int tool = rk512::tool::read_key_path(path, &tool_path);
    EXPECT_EQ(library, row.result) << row.name;
    EXPECT_EQ(tool, library) << row.name;
    if (library == 0) {
      EXPECT_EQ(std::string(shm_name), row.key_path) << row.name;
      EXPECT_EQ(tool_path, row.key_path) << row.name;
    }
  }
  std::string unused;
  EXPECT_EQ(rk512::tool::read_key_path(dir.file("none"), &unused), RK512_RC_NOT_FOUND);
  EXPECT_EQ(rk512::tool::read_key_path(dir.path(), &unused), RK512_RC_NOT_FOUND);  // a directory
}

// The permissions of the mapping that starts at address, from /proc/self/maps.
std::string mapping_permissions(const void* address) {
  std::FILE* maps = std::fopen("/proc/self/maps", "r");
  if (maps == nullptr) return "";
  char line[512];
  std::string found;
  while (std::fgets(line, sizeof line, maps) != nullptr) {
    unsigned long start = 0;
    char perms[8] = {};
    if (std::sscanf(line, "%lx-%*x %7s", &start, perms) == 2 &&
        start == reinterpret_cast<unsigned long>(address))
      found = perms;
  }
  std::fclose(maps);
  return found;
}

TEST(Rk512StatusParts, AttachesReadOnly) {
  rk512::test::PrivateSegment segment;
  unsigned char* read_only = rk512::tool::attach_read_only(segment.id());
  ASSERT_NE(read_only, nullptr) << std::strerror(errno);
  const std::string perms = mapping_permissions(read_only);
  shmdt(read_only);
  EXPECT_EQ(perms.substr(0, 2), "r-") << "mapping " << perms;
  // The same look at a writable attach, so that the check itself is seen to work.
  EXPECT_EQ(mapping_permissions(segment.base()).substr(0, 2), "rw");
}

// The latency timer in the view: one line and one JSON field, taken only
// from a server whose layout has the field (an older one that took over a
// newer one's segment leaves the word as it was).
TEST(Rk512StatusParts, ShowsTheLatencyTimerWhereTheLayoutHasIt) {
  namespace st = rk512::shm::status;
  struct Row {
    const char* name;
    std::uint32_t layout;
    std::uint32_t timer;
    const char* line;
    const char* json;
  };
  const Row rows[] = {
      {"16 ms", st::kLayoutValue, 16,
       "latency     USB latency timer 16 ms: lower it to 1 ms (see rk512_server(8))\n", "16"},
      {"1 ms", st::kLayoutValue, 1, "latency     USB latency timer 1 ms\n", "1"},
      {"none exposed", st::kLayoutValue, st::kUnused, "latency     -\n", "null"},
      {"a layout without the field", 1, 16, "latency     -\n", "null"},
  };
  for (const Row& row : rows) {
    rk512::tool::Snapshot s;
    s.state = rk512::tool::ServerState::kRunning;
    s.segment = true;
    s.status_published = true;
    s.status_consistent = true;
    s.words.fill(0);
    s.words[st::slot(st::kLayout)] = row.layout;
    s.words[st::slot(st::kController)] = st::kSerial;
    s.words[st::slot(st::kLineState)] = st::kLineUp;
    s.words[st::slot(st::kLatencyTimerMs)] = row.timer;
    const std::string text = rk512::tool::status_text(s, "/k");
    EXPECT_NE(text.find("\nline        up\n" + std::string(row.line)), std::string::npos)
        << row.name << ":\n"
        << text;
    const auto json =
        nlohmann::ordered_json::parse(rk512::tool::status_json(s, "/k"), nullptr, false);
    ASSERT_FALSE(json.is_discarded()) << row.name;
    ASSERT_TRUE(json["status"]["line"].contains("latency_timer_ms")) << row.name;
    const auto& timer = json["status"]["line"]["latency_timer_ms"];
    EXPECT_EQ(timer.is_null() ? std::string("null") : std::to_string(timer.get<long>()), row.json)
        << row.name;
  }
}

// The host blocks' table: the count with the rows shown, one line and one
// JSON object a row, and nothing taken from a layout before the table.
TEST(Rk512StatusParts, ShowsTheHostBlocksTableWhereTheLayoutHasIt) {
  namespace st = rk512::shm::status;
  const auto snapshot = [](std::uint32_t layout, std::uint32_t held) {
    rk512::tool::Snapshot s;
    s.state = rk512::tool::ServerState::kRunning;
    s.segment = true;
    s.status_published = true;
    s.status_consistent = true;
    s.words.fill(0);
    s.words[st::slot(st::kLayout)] = layout;
    s.words[st::slot(st::kController)] = st::kSimulation;
    s.words[st::slot(st::kHostBlockCount)] = held;
    s.words[st::slot(st::kHostRefusedRequest)] = 7;
    const auto put = [&](std::size_t row, std::size_t field, std::uint32_t v) {
      s.words[st::slot(st::host_field(row, field))] = v;
    };
    for (std::size_t row = 0; row < std::min<std::size_t>(held, st::kHostRows); ++row)
      put(row, st::kHostId, static_cast<std::uint32_t>(row == 3 ? 'X' : 'D') << 16 | (200 + row));
    put(0, st::kHostSends, 11);
    put(0, st::kHostFetches, 12);
    put(0, st::kHostRefusedPastEnd, 13);
    put(0, st::kHostRefusedFlagSet, 14);
    put(0, st::kHostFlagsSet, 15);
    put(0, st::kHostClientWrites, 16);
    put(0, st::kHostLastTelegram, 1700000000);
    return s;
  };
  const auto json_of = [](const rk512::tool::Snapshot& s) {
    const auto json =
        nlohmann::ordered_json::parse(rk512::tool::status_json(s, "/k"), nullptr, false);
    EXPECT_FALSE(json.is_discarded());
    return json["status"];
  };

  {  // six held, four shown; the first row's every field in its place
    const auto s = snapshot(st::kLayoutValue, 6);
    const std::string text = rk512::tool::status_text(s, "/k");
    EXPECT_NE(text.find("\nhost blocks 6 (first 4 shown), request errors (0x0C) 7\n"
                        "  DB200   SEND 11, FETCH 12, refused 0x0A 13, 0x32 14, flags set 15, "
                        "client writes 16, last telegram " +
                        rk512::tool::time_text(1700000000) +
                        "\n  DB201   SEND 0, FETCH 0, refused 0x0A 0, 0x32 0, flags set 0, "
                        "client writes 0, last telegram -\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\n  DX203   "), std::string::npos) << text;
    EXPECT_EQ(text.find("DB204"), std::string::npos) << text;
    const auto status = json_of(s);
    EXPECT_EQ(status["host_blocks_held"], 6);
    EXPECT_EQ(status["host_refused_request"], 7);
    ASSERT_EQ(status["host_blocks"].size(), 4u);
    EXPECT_EQ(status["host_blocks"][0].dump(),
              R"({"area":"DB200","sends":11,"fetches":12,"refused":{"0x0A":13,"0x32":14},)"
              R"("flags_set":15,"client_writes":16,"last_telegram":1700000000})");
    EXPECT_TRUE(status["host_blocks"][1]["last_telegram"].is_null());
    EXPECT_EQ(status["host_blocks"][3]["area"], "DX203");
  }
  {  // two held: both shown, no "first 4"
    const auto s = snapshot(st::kLayoutValue, 2);
    const std::string text = rk512::tool::status_text(s, "/k");
    EXPECT_NE(text.find("\nhost blocks 2, request errors (0x0C) 7\n  DB200 "), std::string::npos)
        << text;
    EXPECT_EQ(text.find("DB202"), std::string::npos) << text;
    EXPECT_EQ(json_of(s)["host_blocks"].size(), 2u);
  }
  {  // none held
    const auto s = snapshot(st::kLayoutValue, 0);
    EXPECT_NE(rk512::tool::status_text(s, "/k").find("\nhost blocks none\n"), std::string::npos);
    const auto status = json_of(s);
    EXPECT_TRUE(status["host_blocks"].is_null());
    EXPECT_EQ(status["host_blocks_held"], 0);
  }
  {  // layout 2: the words past the latency timer are not read
    const auto s = snapshot(2, 6);
    const std::string text = rk512::tool::status_text(s, "/k");
    EXPECT_NE(text.find("\nhost blocks - (not published by this server)\n"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("DB200"), std::string::npos) << text;
    const auto status = json_of(s);
    EXPECT_TRUE(status["host_blocks"].is_null());
    EXPECT_TRUE(status["host_blocks_held"].is_null());
    EXPECT_TRUE(status["host_refused_request"].is_null());
  }
}

}  // namespace
