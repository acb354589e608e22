// Attaching and detaching: the test plays the server's part on a private
// segment.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "client_internal.h"
#include "test_support.h"

namespace {

using rk512::test::OutputCapture;
using rk512::test::PrivateSegment;
using rk512::test::read_file;
using rk512::test::run_forked;
using rk512::test::StdoutCapture;
using rk512::test::TempDir;
using rk512::test::write_file;

// shm_nattch counts the attachments of all processes, the test's own included, and -1 reports a
// failed lookup. Since forked children inherit attachments, a count is best compared with one
// taken in the same process.
long attach_count(int segment_id) {
  shmid_ds info{};
  if (shmctl(segment_id, IPC_STAT, &info) != 0) return -1;
  return static_cast<long>(info.shm_nattch);
}

// The entries are filled with values an attach has to replace, so a field that is skipped shows.
// stat3964 is the counterexample: its 0x11 must survive.
TEST(Connection, AttachSetsRecordAndDetachLetsGo) {
  PrivateSegment segment;
  const std::string rc = segment.write_rc();
  rk512_cstruct* record = getserver(0);
  for (rk512_cauftr& entry : record->auftr) {
    entry.funktion = 7;
    entry.schritt = 4;
    entry.stat3964 = 0x11;
    entry.dst = reinterpret_cast<std::uint16_t*>(record);
  }

  ASSERT_EQ(rk512m_open_shm(0, rc.c_str(), 60), RK512_OK);
  EXPECT_EQ(record->open, 1);
  EXPECT_EQ(record->pid, getpid());
  EXPECT_EQ(record->link_timeout, 60);
  EXPECT_EQ(std::string(record->shm_name), segment.key_path());
  // One attachment is the one PrivateSegment holds for the test, the other the client's; after the
  // close only the first remains.
  EXPECT_EQ(attach_count(segment.id()), 2);
  for (int i = 0; i < rk512::client::kEntryCount; ++i) {
    const rk512_cauftr& entry = record->auftr[i];
    EXPECT_EQ(entry.shm_auftr_nr, -1) << "entry " << i;
    EXPECT_EQ(entry.funktion, 0) << "entry " << i;
    EXPECT_EQ(entry.schritt, -1) << "entry " << i;
    EXPECT_EQ(entry.dst, nullptr) << "entry " << i;
    EXPECT_EQ(entry.stat3964, 0x11) << "entry " << i << " keeps what the attach does not set";
  }
  // The same segment, read and writable through the record.
  segment.base()[10000] = 0x5A;
  EXPECT_EQ(record->shm_ptr[10000], 0x5A);
  record->shm_ptr[10001] = 0xA5;
  EXPECT_EQ(segment.base()[10001], 0xA5);

  // Saved because the close is expected to leave the old address in the record. After the detach
  // it no longer maps the segment, so it is compared below but not dereferenced.
  unsigned char* const attached_at = record->shm_ptr;
  StdoutCapture capture;
  const int closed = rk512m_close_shm(0, 1);
  EXPECT_EQ(capture.finish(), "");
  EXPECT_EQ(closed, 0);
  EXPECT_EQ(record->open, 0);
  EXPECT_EQ(attach_count(segment.id()), 1);
  EXPECT_EQ(record->shm_ptr, attached_at);
  EXPECT_EQ(record->pid, getpid());
}

// Chooses what the rc-file names, or whether there is a usable rc-file at all; the switch and the
// if chain in the test turn it into two paths.
enum class Target {
  kSegment,
  kSmallSegment,
  kKeyFileOnly,
  kNoKeyPath,
  kNoRcFile,
  kRcDirectory,
  kNeitherPortNorShmName,
};

// One attach and what it must leave behind. As open is 1 beforehand, an open_after of 1 on a
// failing row means the call left the flag alone, and 0 means it cleared it.
struct OpenCase {
  const char* name;
  Target target;
  const char* extra_lines;
  int result;
  const char* out;  // %s stands for the rc-file path, %k for the key path
  const char* err;
  int open_after;  // the record holds open 1 before the call
  int attached;    // attachments the call adds
};

// The failures fall into two groups. Errors of the rc-file return before the record's open flag is
// touched, while errors in finding the segment clear it. "Invalid argument" is shmget's answer
// when the existing segment is smaller than the size asked for, and "No such file or directory"
// comes from ftok for a missing path as well as from shmget for an unused key.
const OpenCase kOpenCases[] = {
    {"attach, silent", Target::kSegment, "", 0, "", "", 1, 1},
    {"attach at debug 1", Target::kSegment, "CLIENTDEBUG 1\n", 0,
     "   Debuglevel set to 1\nAuswertung rc-file Ende\nget_rk_shm ..\nget_rk_shm ENDE\n"
     "rk512_open_shm ende\n",
     "", 1, 1},
    {"rc-file missing", Target::kNoRcFile, "", RK512_RC_NOT_FOUND, "", "", 1, 0},
    {"rc-file is a directory", Target::kRcDirectory, "", RK512_RC_NOT_FOUND, "", "", 1, 0},
    {"rc-file line fails: nothing attached, open kept", Target::kSegment, "CLIENTDEBUG 1\nNOKEY\n",
     RK512_RC_ERROR, "   Debuglevel set to 1\n        ERROR >>>>>>> cannot evaluate line:\n", "", 1,
     0},
    {"segment smaller than 57500 bytes", Target::kSmallSegment, "CLIENTDEBUG 1\n", RK512_NO_SEGMENT,
     "   Debuglevel set to 1\nAuswertung rc-file Ende\nget_rk_shm ..\n",
     "RK512-Client get: Invalid argument\n", 0, 0},
    {"no segment under the key", Target::kKeyFileOnly, "", RK512_NO_SEGMENT, "",
     "RK512-Client get: No such file or directory\n", 0, 0},
    {"key path does not exist", Target::kNoKeyPath, "", RK512_NO_SEGMENT, "",
     "RK512-Client get: No such file or directory\n", 0, 0},
    // The missing PORT is told first, before the key derivation fails.
    {"neither PORT nor SHMNAME", Target::kNeitherPortNorShmName, "CLIENTDEBUG 1\n",
     RK512_NO_SEGMENT,
     "   Debuglevel set to 1\n        ERROR >>>>>>> rc-file %s has no PORT (nor SHMNAME): it "
     "names no line, and so no key for the server's segment\nAuswertung rc-file Ende\n"
     "get_rk_shm ..\n",
     "RK512-Client get: No such file or directory\n", 0, 0},
};

// Fills the placeholders in an expected text. The extra ++p steps over the placeholder's letter,
// and a percent sign before any other character is copied as it is. Reading p[1] is fine at the
// last character, where it is the terminating zero.
std::string expand(const char* text, const std::string& rc, const std::string& key) {
  std::string out;
  for (const char* p = text; *p != '\0'; ++p) {
    if (p[0] == '%' && p[1] == 's') {
      out += rc, ++p;
    } else if (p[0] == '%' && p[1] == 'k') {
      out += key, ++p;
    } else {
      out += *p;
    }
  }
  return out;
}

TEST(Connection, OpenResultsAndProgressLines) {
  for (const OpenCase& row : kOpenCases) {
    TempDir dir;
    // Both segments exist for each row, and the attachments are counted on the good one. A row
    // aimed elsewhere must therefore add 0 there.
    PrivateSegment good;
    PrivateSegment small(rk512::shm::kSegmentSize - 1);
    std::string key_path;
    switch (row.target) {
      case Target::kSegment:
      case Target::kNoRcFile:
      case Target::kRcDirectory:
        key_path = good.key_path();
        break;
      case Target::kSmallSegment:
        key_path = small.key_path();
        break;
      case Target::kKeyFileOnly:
        key_path = dir.file("lonely-key");
        write_file(key_path, "");
        break;
      case Target::kNoKeyPath:
        key_path = dir.file("missing/key");
        break;
      case Target::kNeitherPortNorShmName:
        break;
    }
    std::string rc = dir.file("rk512.rc");
    if (row.target == Target::kNoRcFile) {
      rc = dir.file("missing.rc");
    } else if (row.target == Target::kRcDirectory) {
      // The path exists but cannot be read as an rc-file, and it has to give the same code as a
      // missing one.
      rc = dir.path();
    } else if (row.target == Target::kNeitherPortNorShmName) {
      write_file(rc, row.extra_lines);
    } else {
      // SHMNAME stands before the extra lines, so CLIENTDEBUG takes effect only after it has been
      // read. That is why the expected texts begin with the debug level and do not mention the key
      // path.
      write_file(rc, "SHMNAME " + key_path + "\n" + row.extra_lines);
    }

    // The attach changes process-wide state: the debug level, record 0 and the attachments. A
    // child process per row keeps these from reaching the next row.
    const int status = run_forked([&] {
      const long attached_before = attach_count(good.id());
      getserver(0)->open = 1;
      getserver(0)->shm_name[0] = '\0';  // kept from an earlier attach otherwise
      StdoutCapture out;
      OutputCapture err(STDERR_FILENO);
      const int result = rk512m_open_shm(0, rc.c_str(), 5);
      // Both captures end before the first EXPECT, otherwise gtest's failure text would land in
      // the captured output.
      const std::string err_text = err.finish();
      const std::string out_text = out.finish();
      EXPECT_EQ(result, row.result) << row.name;
      EXPECT_EQ(out_text, expand(row.out, rc, key_path)) << row.name;
      EXPECT_EQ(err_text, row.err) << row.name;
      EXPECT_EQ(getserver(0)->open, row.open_after) << row.name;
      EXPECT_EQ(attach_count(good.id()) - attached_before, row.attached) << row.name;
    });
    // An EXPECT that fails in the child does not touch the parent's test result, so the exit
    // status has to carry it over.
    EXPECT_EQ(status, 0) << row.name;
  }
}

// An rc-file path of a file that is not there gives ftok's failure, which
// must not be taken as the key -1: a segment under that key stays alone.
TEST(Connection, FailedKeyDerivationNeverUsesKeyMinusOne) {
  // ftok reports failure as -1, which is also a valid key number. The segment has the full size,
  // so a client that used the failed result as a key would attach here and be noticed. IPC_EXCL
  // makes sure that the segment is the test's own before it is removed at the end.
  const int foreign =
      shmget(static_cast<key_t>(-1), rk512::shm::kSegmentSize, IPC_CREAT | IPC_EXCL | 0600);
  if (foreign < 0) GTEST_SKIP() << "key -1 is taken on this machine";
  TempDir dir;
  const std::string rc = dir.file("rk512.rc");
  write_file(rc, "SHMNAME " + dir.file("missing/key") + "\n");
  OutputCapture err(STDERR_FILENO);
  const int result = rk512m_open_shm(0, rc.c_str(), 5);
  err.finish();
  EXPECT_EQ(result, RK512_NO_SEGMENT);
  EXPECT_EQ(attach_count(foreign), 0);
  // System V segments outlive the process that made them, so this one has to be removed by hand.
  // The checks before it are EXPECTs, which do not leave the test early.
  shmctl(foreign, IPC_RMID, nullptr);
}

// Called again on an attached record: the rc-file is read again, the segment
// attached once more, and the entries freed without any removal request.
TEST(Connection, OpenOnAttachedRecordAttachesAgain) {
  PrivateSegment segment;
  segment.init_like_server();
  segment.grant_block(5, getpid(), 0, 512);
  const std::string rc = segment.write_rc("CLIENTDEBUG 1\n");
  {
    // This attach leaves the debug level at 1, so the second one prints from its very first line,
    // including the steps that come before the CLIENTDEBUG line.
    StdoutCapture quiet;
    ASSERT_EQ(rk512m_open_shm(0, rc.c_str(), 5), RK512_OK);
  }
  rk512_cstruct* record = getserver(0);
  record->auftr[1].shm_auftr_nr = 5;

  StdoutCapture capture;
  const int result = rk512m_open_shm(0, rc.c_str(), 7);
  const std::string out = capture.finish();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(out, "Auswertung rc-file " + rc + "..\n   shared memory namefile set to " +
                     segment.key_path() +
                     "\n   Debuglevel set to 1\nAuswertung rc-file Ende\n"
                     "get_rk_shm ..\nget_rk_shm ENDE\nrk512_open_shm ende\n");
  // The test's own attachment plus two of the client's: the second attach does not detach the
  // first.
  EXPECT_EQ(attach_count(segment.id()), 3);
  EXPECT_EQ(record->auftr[1].shm_auftr_nr, -1);
  EXPECT_EQ(record->link_timeout, 7);
  EXPECT_EQ(segment.view().block(5).auftr_art().load(), rk512::shm::kIdle);
}

TEST(Connection, ServerNumberOutsideTable) {
  debug = 1;  // would show any progress line
  for (int server_nr : {-1, 10, INT_MIN, INT_MAX}) {
    StdoutCapture capture;
    // The rc-file does not exist either, so getting RK512_BAD_SERVER_NR shows that the number is
    // checked before the file is opened.
    EXPECT_EQ(rk512m_open_shm(server_nr, "/nonexistent.rc", 5), RK512_BAD_SERVER_NR) << server_nr;
    EXPECT_EQ(rk512m_close_shm(server_nr, 1), RK512_BAD_SERVER_NR) << server_nr;
    EXPECT_EQ(getserver(server_nr), nullptr) << server_nr;
    EXPECT_EQ(capture.finish(), "") << server_nr;
  }
  for (int server_nr = 0; server_nr < rk512::client::kServerCount; ++server_nr) {
    EXPECT_EQ(getserver(server_nr), &rk512::client::rk512_cstruct_array[server_nr]) << server_nr;
  }
}

// Before the first attach every entry holds 0, which would count as open:
// only the record's open flag keeps the detach away.
TEST(Connection, CloseOnClosedRecordDoesNothing) {
  StdoutCapture capture;
  EXPECT_EQ(rk512m_close_shm(0, 1), RK512_OK);
  EXPECT_EQ(capture.finish(), "");
  // Confirms the premise of the test, which needs a record whose entries still hold 0. An attach
  // sets them to -1.
  EXPECT_EQ(getserver(0)->auftr[0].shm_auftr_nr, 0);
}

struct CloseCase {
  const char* name;
  std::int16_t entry2_block;
  std::int16_t entry5_block;
  int result;
};

// With the server shut down a release of a valid block gives -100, one of a
// block index out of range -12; the later failure decides.
const CloseCase kCloseCases[] = {
    {"shutdown, then bad index", 3, 70, RK512_BAD_BLOCK},
    {"bad index, then shutdown", 70, 3, RK512_SHUTDOWN},
};

TEST(Connection, CloseReleasesOpenEntriesThenDetaches) {
  for (const CloseCase& row : kCloseCases) {
    PrivateSegment segment;
    segment.init_like_server();
    const std::string rc = segment.write_rc();
    const int status = run_forked([&] {
      ASSERT_EQ(rk512m_open_shm(0, rc.c_str(), 5), RK512_OK) << row.name;
      segment.grant_block(3, getpid(), 0, 512);
      segment.view().server_stat().store(rk512::shm::kShutdown);
      rk512_cstruct* record = getserver(0);
      record->auftr[2].shm_auftr_nr = row.entry2_block;
      record->auftr[5].shm_auftr_nr = row.entry5_block;
      const long attached = attach_count(segment.id());

      StdoutCapture capture;
      const int result = rk512m_close_shm(0, 1);
      const std::string out = capture.finish();
      EXPECT_EQ(result, row.result) << row.name;
      EXPECT_EQ(out, "Freigabe von Auftrag 2\nFreigabe von Auftrag 5\n") << row.name;
      EXPECT_EQ(record->open, 0) << row.name;
      EXPECT_EQ(attach_count(segment.id()), attached - 1) << row.name;
      // The entries still name their blocks after the close, yet the second close below prints
      // nothing and returns RK512_OK, because open is already 0.
      EXPECT_EQ(record->auftr[2].shm_auftr_nr, row.entry2_block) << row.name << ": kept";

      StdoutCapture again;
      EXPECT_EQ(rk512m_close_shm(0, 1), RK512_OK) << row.name;
      EXPECT_EQ(again.finish(), "") << row.name;
    });
    EXPECT_EQ(status, 0) << row.name;
  }
}

struct DumpCase {
  const char* name;
  std::intptr_t shm_ptr;
  std::int16_t open;
  std::int32_t pid;
  std::int16_t first_entry;
  const char* expected_head;  // up to the first entry line
};

// The second address does not fit in 32 bits, so a dump that narrowed the pointer would print
// another number. The third shows that the address is printed as a signed value.
const DumpCase kDumpCases[] = {
    {"never attached", 0, 0, 0, 0, "*shm_ptr = 0\nopen = 0  pid = 0\n"},
    {"full-width address", 0x7f0012345678, 1, 4242, 3,
     "*shm_ptr = 139638282147448\nopen = 1  pid = 4242\n"},
    {"failed attach", -1, 0, 17, -1, "*shm_ptr = -1\nopen = 0  pid = 17\n"},
};

TEST(Connection, PrintStruDumpsRecordZero) {
  for (const DumpCase& row : kDumpCases) {
    rk512_cstruct* record = getserver(0);
    record->shm_ptr = reinterpret_cast<unsigned char*>(row.shm_ptr);
    record->open = row.open;
    record->pid = row.pid;
    for (rk512_cauftr& entry : record->auftr) entry.shm_auftr_nr = -1;
    record->auftr[0].shm_auftr_nr = row.first_entry;
    // The last entry gets a value of its own, so a dump that stops short of the table's end or
    // repeats an earlier entry does not match.
    record->auftr[9].shm_auftr_nr = 63;

    std::string expected = "rk512_cstruct: ---------------\n" + std::string(row.expected_head);
    expected += "auftr[0].shm_auftr_nr = " + std::to_string(row.first_entry) + "\n";
    for (int i = 1; i < 9; ++i) expected += "auftr[" + std::to_string(i) + "].shm_auftr_nr = -1\n";
    expected += "auftr[9].shm_auftr_nr = 63\n---------------\n";

    StdoutCapture capture;
    print_stru();
    EXPECT_EQ(capture.finish(), expected) << row.name;
  }
  // The made-up addresses were only printed, never followed; clearing the last one keeps it from
  // passing for an attachment.
  getserver(0)->shm_ptr = nullptr;
}

}  // namespace
