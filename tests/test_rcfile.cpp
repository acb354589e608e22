// The rc-file reader: what each kind of line prints, returns and sets.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "client_internal.h"
#include "rc_file.h"
#include "rc_keys.h"
#include "test_support.h"

namespace {

using rk512::test::run_forked;
using rk512::test::StdoutCapture;
using rk512::test::TempDir;
using rk512::test::write_file;

struct RcCase {
  std::string name;
  std::string content;
  std::string shm_before;  // the record's shm_name before the read
  int result;
  std::string out;  // exact standard output
  int debug;
  std::string portname;
  std::string shm_name;
};

const std::string kError = "        ERROR >>>>>>> ";
const std::string kUnknownLine = kError + "cannot evaluate line:\n";
// For a file that leaves the key path empty; %s stands for its path.
const std::string kNoKeyPath = kError +
                               "rc-file %s has no PORT (nor SHMNAME): it names no line, and so no "
                               "key for the server's segment\n";

std::string with_path(std::string text, const std::string& path) {
  const std::size_t at = text.find("%s");
  return at == std::string::npos ? text : text.replace(at, 2, path);
}

std::vector<RcCase> rc_cases() {
  const std::string long_value(501, 'a');  // "SHMNAME " + 501 = one 509-char piece
  const std::string port126(126, 'p');
  const std::string port127(127, 'q');
  return {
      {"separators", "CLIENTDEBUG 1\n PORT,/dev/ttyS0;\n;;SHMNAME\t,/tmp/key ;x\n", "", 0,
       "   Debuglevel set to 1\n   Serial Device Name set to /dev/ttyS0\n"
       "   shared memory namefile set to /tmp/key\n",
       1, "/dev/ttyS0", "/tmp/key"},
      {"comments anywhere, empty lines, extra tokens",
       "# head\n\n   \t#CLIENTDEBUG 5\nPORT /dev/ttyS1 # main line\n  ;#x y\n", "", 0, "", 0,
       "/dev/ttyS1", "/dev/ttyS1"},
      {"comments only", "# nothing\n\n\t\n", "", 0, kNoKeyPath, 0, "", ""},
      {"key is case-sensitive and = is no separator", "port /dev/x\nPORT=/dev/y\n", "",
       RK512_RC_ERROR, kUnknownLine + kUnknownLine, 0, "", ""},
      {"CR before the newline stays in the value", "CLIENTDEBUG 2\r\nPORT /dev/ttyS0\r\n", "", 0,
       "   Debuglevel set to 2\r\n   Serial Device Name set to /dev/ttyS0\r\n", 2, "/dev/ttyS0\r",
       "/dev/ttyS0\r"},
      {"CLIENTDEBUG 3x sets 3", "CLIENTDEBUG 3x\n", "", 0, "   Debuglevel set to 3x\n" + kNoKeyPath,
       3, "", ""},
      {"CLIENTDEBUG x sets 0 silently", "CLIENTDEBUG 4\nCLIENTDEBUG x\nPORT /dev/a\n", "", 0,
       "   Debuglevel set to 4\n", 0, "/dev/a", "/dev/a"},
      {"CLIENTDEBUG 10 is the top", "CLIENTDEBUG 10\n", "", 0,
       "   Debuglevel set to 10\n" + kNoKeyPath, 10, "", ""},
      {"CLIENTDEBUG -1 refused, level kept", "CLIENTDEBUG 1\nCLIENTDEBUG -1\n", "", RK512_RC_ERROR,
       "   Debuglevel set to 1\n" + kError + "CLIENTDEBUG illegal value -1\n", 1, "", ""},
      {"CLIENTDEBUG 11 refused", "CLIENTDEBUG 11\n", "", RK512_RC_ERROR,
       kError + "CLIENTDEBUG illegal value 11\n", 0, "", ""},
      {"two failing lines, every line read, PORT after them counts",
       "BOGUS 1\nCLIENTDEBUG 12\nPORT /dev/ttyS3\n", "", RK512_RC_ERROR,
       kUnknownLine + kError + "CLIENTDEBUG illegal value 12\n", 0, "/dev/ttyS3", "/dev/ttyS3"},
      {"server keys accepted and ignored",
       "DEBUG 3\nIODEBUG\nBAUD 9600\nPARITY E\nFLOW 0\nZVZ 220\nQVZ 2000\nBWZ 4000\n"
       "MMODE 1\nTDS 0\nTDR 0\nMAXTRANS 128\n",
       "", 0, kNoKeyPath, 0, "", ""},
      {"SHMNAME absent keeps an earlier shm_name", "PORT /dev/b\n", "/old/key", 0, "", 0, "/dev/b",
       "/old/key"},
      {"SHMNAME wins over PORT", "SHMNAME /k\nPORT /dev/c\n", "/old/key", 0, "", 0, "/dev/c", "/k"},
      {"a line of exactly 509 characters is one piece", "SHMNAME " + long_value + "\nPORT /d\n", "",
       0, "", 0, "/d", long_value},
      {"a longer line goes on as a piece of its own", "SHMNAME " + long_value + "BOGUS\nPORT /e\n",
       "", RK512_RC_ERROR, kUnknownLine, 0, "/e", long_value},
      {"PORT of 126 characters fits", "CLIENTDEBUG 1\nPORT " + port126 + "\n", "", 0,
       "   Debuglevel set to 1\n   Serial Device Name set to " + port126 + "\n", 1, port126,
       port126},
      {"PORT of 127 characters refused, portname kept", "PORT /dev/f\nPORT " + port127 + "\n", "",
       RK512_RC_ERROR, kError + "PORT illegal value " + port127 + "\n", 0, "/dev/f", "/dev/f"},
      {"keys without a value refused", "CLIENTDEBUG\nPORT ;\nSHMNAME\t\n", "", RK512_RC_ERROR,
       kUnknownLine + kUnknownLine + kUnknownLine, 0, "", ""},
  };
}

TEST(RcFile, EachKindOfLine) {
  TempDir dir;
  for (const RcCase& row : rc_cases()) {
    const std::string path = dir.file("rc");
    write_file(path, row.content);
    const int status = run_forked([&] {
      rk512_cstruct* record = getserver(0);
      std::strcpy(record->shm_name, row.shm_before.c_str());
      StdoutCapture capture;
      const int result = rk512::client::read_rcfile(path.c_str(), record->shm_name);
      const std::string out = capture.finish();
      EXPECT_EQ(result, row.result) << row.name;
      EXPECT_EQ(out, with_path(row.out, path)) << row.name;
      EXPECT_EQ(debug, row.debug) << row.name;
      EXPECT_EQ(std::string(rk512::client::portname), row.portname) << row.name;
      EXPECT_EQ(std::string(record->shm_name), row.shm_name) << row.name;
    });
    EXPECT_EQ(status, 0) << row.name;
  }
}

TEST(RcFile, MissingFileTouchesNothing) {
  char shm_name[512] = "/old/key";
  EXPECT_EQ(rk512::client::read_rcfile("/nonexistent/rk512.rc", shm_name), RK512_RC_NOT_FOUND);
  EXPECT_STREQ(shm_name, "/old/key");
}

// A directory opens for reading but cannot be read: an rc-file that cannot
// be opened, not an empty one (whose default key path is the port name).
TEST(RcFile, UnreadableFileIsOneThatCannotBeOpened) {
  TempDir dir;
  const int status = run_forked([&] {
    std::strcpy(rk512::client::portname, "/dev/ttyS0");
    char shm_name[512] = "";
    EXPECT_EQ(rk512::client::read_rcfile(dir.path().c_str(), shm_name), RK512_RC_NOT_FOUND);
    EXPECT_STREQ(shm_name, "");
  });
  EXPECT_EQ(status, 0);
}

// What is no rc-file at all is refused at once with the rc-file error and a
// line naming it: a device or a pipe that never ends (once read for ever),
// a file far too large for one. A directory stays one that cannot be read,
// and a file of exactly the limit is still read.
TEST(RcFile, RefusesWhatIsNoFileOfText) {
  TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string large = dir.file("large");
  write_file(large, std::string(rk512::rc::kMaxFileBytes + 1, '#'));
  const std::string limit = dir.file("limit");
  const std::string port_line = "PORT /dev/limit\n";
  write_file(limit, port_line + std::string(rk512::rc::kMaxFileBytes - port_line.size(), '#'));
  struct Row {
    const char* name;
    std::string path;
    int result;
    std::string out;
    std::string shm_name;
  };
  const Row rows[] = {
      {"/dev/zero", "/dev/zero", RK512_RC_ERROR,
       kError + "rc-file /dev/zero is not a regular file (a character device)\n", ""},
      {"a pipe without a writer", fifo, RK512_RC_ERROR,
       kError + "rc-file " + fifo + " is not a regular file (a pipe)\n", ""},
      {"1 MiB and 1 byte", large, RK512_RC_ERROR,
       kError + "rc-file " + large + " is larger than 1048576 bytes\n", ""},
      {"a directory", dir.path(), RK512_RC_NOT_FOUND, "", ""},
      {"exactly 1 MiB", limit, 0, "", "/dev/limit"},
  };
  for (const Row& row : rows) {
    const int status = run_forked(
        [&] {
          char shm_name[512] = "";
          StdoutCapture capture;
          const int result = rk512::client::read_rcfile(row.path.c_str(), shm_name);
          EXPECT_EQ(capture.finish(), row.out) << row.name;
          EXPECT_EQ(result, row.result) << row.name;
          EXPECT_EQ(std::string(shm_name), row.shm_name) << row.name;
        },
        10000);
    EXPECT_EQ(status, 0) << row.name;
  }
}

// The pieces of the text are those that fgets gives from the file, so the
// readers split lines as they always did: long lines, a byte 0 inside a
// line (its rest unseen by the tokenizer), no newline at the end.
TEST(RcFile, PiecesAreThoseOfFgets) {
  TempDir dir;
  const std::string path = dir.file("rc");
  std::string text = "PORT /a\n\n" + std::string(509, 'x') + "\n" + std::string(510, 'y') + "\n";
  text += std::string("SHM\0NAME /b\n", 13) + std::string(1200, 'z') + "\nlast";
  write_file(path, text);
  rk512::rc::FileText file;
  ASSERT_TRUE(file.load(path.c_str()));
  std::FILE* reference = std::fopen(path.c_str(), "r");
  ASSERT_NE(reference, nullptr);
  char ours[rk512::rc::kLinePiece + 1];
  char theirs[sizeof ours];
  int pieces = 0;
  for (;;) {
    std::memset(ours, 1, sizeof ours);
    std::memset(theirs, 1, sizeof theirs);
    const bool more = file.next_piece(ours, sizeof ours);
    const bool reference_more = std::fgets(theirs, sizeof theirs, reference) != nullptr;
    ASSERT_EQ(more, reference_more) << "piece " << pieces;
    if (!more) break;
    EXPECT_EQ(std::memcmp(ours, theirs, sizeof ours), 0) << "piece " << pieces;
    ++pieces;
  }
  std::fclose(reference);
  EXPECT_EQ(pieces, 11);
}

// The server reads the same file through the same table: every key is
// found under its own name, and nothing else is.
TEST(RcKeys, TableAndTokenizer) {
  using rk512::rc::Key;
  const Key all[] = {Key::kClientDebug, Key::kDebug, Key::kIoDebug, Key::kPort,     Key::kBaud,
                     Key::kParity,      Key::kFlow,  Key::kZvz,     Key::kQvz,      Key::kBwz,
                     Key::kMmode,       Key::kTds,   Key::kTdr,     Key::kMaxtrans, Key::kShmName};
  for (Key key : all) {
    const char* name = rk512::rc::key_name(key);
    EXPECT_EQ(rk512::rc::find_key(name), key) << name;
  }
  for (const char* name : {"", "port", "PORTS", "SHM", "CLIENTDEBUG "}) {
    EXPECT_FALSE(rk512::rc::find_key(name).has_value()) << "'" << name << "'";
  }

  char line[] = ",a;;b\t c\nd e";
  char* tokens[3];
  ASSERT_EQ(rk512::rc::split(line, tokens, 3), 3);
  EXPECT_STREQ(tokens[0], "a");
  EXPECT_STREQ(tokens[1], "b");
  EXPECT_STREQ(tokens[2], "c");
  char empty[] = " \t\n,;";
  EXPECT_EQ(rk512::rc::split(empty, tokens, 3), 0);
}

}  // namespace
