// rk512 status from inside: it finds the segment under the key path the
// client library would use, and its attach cannot write.
#include <gtest/gtest.h>
#include <sys/shm.h>

#include <cstdio>
#include <cstring>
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

}  // namespace
