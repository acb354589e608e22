// The checks every transfer makes before it touches a flag of the block:
// their order, their codes, and that a refused request changes nothing but
// the two status out-parameters.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <vector>

#include "client_internal.h"
#include "client_seams.h"
#include "transfer_helpers.h"

namespace rk512::test {
namespace {

// Runs a table of requests through write, fetch and poll and compares the returned code, the
// status bytes and all memory the request could have changed. For each row and kind, the segment
// and the client record are set up afresh, copies are taken, and a hook counts the looks at the
// segment during the call. A request meant to pass is ended by that same hook, which stores a
// shutdown once the step loop begins. The hook must therefore be installed after the setup and
// removed before the results are compared.
constexpr int kBlock = 5;
// Not a return value: a row with this mark expects RK512_SHUTDOWN, the sign that the step loop was
// reached.
constexpr int kPasses = 1;       // the request gets past every check
constexpr int kSameAsWrite = 2;  // poll answers with the write's code

// The defaults describe a request that passes, so a row names only what it changes. Designated
// initializers must follow the order of the members.
struct CheckRow {
  const char* name;
  int code;  // write and fetch
  Address address{};
  int poll_code = kSameAsWrite;
  bool attached = true;
  std::int16_t block_index = kBlock;
  bool other_owner = false;
  std::uint8_t auftr_art = shm::kIdle;
  std::int8_t server_stat = 0;
  std::int32_t data_offset = 0;
  // Holds exactly 2049 words. The row with dwanz 2049 thus gets past the buffer check and is
  // refused for dwanz itself.
  std::int32_t data_size = 4098;
  bool looks_at_segment = true;
};

// Rows with two faults fix the order of the checks: shutdown comes before a bad dwtyp, the buffer
// size before dwtyp, and dwtyp before dbnr. Twice 0x40000001 is 0x80000002, negative as a 32-bit
// int, and would seem to fit any buffer. An offset of kDataSize - 4096 with 4098 bytes ends 2
// bytes past the data area. For dwnr + dwanz the limit is 2048: 255 + 1793 passes, 255 + 1794 does
// not.
const CheckRow kRows[] = {
    {.name = "server 10",
     .code = RK512_BAD_SERVER_NR,
     .address = {.server_nr = 10},
     .looks_at_segment = false},
    {.name = "server -1",
     .code = RK512_BAD_SERVER_NR,
     .address = {.server_nr = -1},
     .looks_at_segment = false},
    {.name = "job 10",
     .code = RK512_BAD_JOB_NR,
     .address = {.auftr_nr = 10},
     .poll_code = RK512_BAD_BLOCK,
     .looks_at_segment = false},
    {.name = "job 255",
     .code = RK512_BAD_JOB_NR,
     .address = {.auftr_nr = 255},
     .poll_code = RK512_BAD_BLOCK,
     .looks_at_segment = false},
    {.name = "record detached",
     .code = RK512_JOB_NOT_OPEN,
     .attached = false,
     .looks_at_segment = false},
    {.name = "entry free",
     .code = RK512_JOB_NOT_OPEN,
     .block_index = -1,
     .looks_at_segment = false},
    {.name = "shutdown before bad data",
     .code = RK512_SHUTDOWN,
     .address = {.dwtyp = 'A', .dbnr = 0},
     .server_stat = shm::kShutdown},
    {.name = "block index 64", .code = RK512_BAD_BLOCK, .block_index = 64},
    {.name = "other owner", .code = RK512_BLOCK_LOST, .other_owner = true},
    {.name = "block not allocated", .code = RK512_BLOCK_LOST, .auftr_art = shm::kNotAllocated},
    {.name = "20 bytes for 10 words", .code = kPasses, .data_size = 20},
    {.name = "20 bytes for 11 words, before dwtyp",
     .code = RK512_BUFFER_TOO_SMALL,
     .address = {.dwtyp = 'A', .dwanz = 11},
     .data_size = 20},
    {.name = "2 x dwanz overflows 32 bits",
     .code = RK512_BUFFER_TOO_SMALL,
     .address = {.dwanz = 0x40000001}},
    {.name = "buffer past the data area",
     .code = RK512_BUFFER_TOO_SMALL,
     .data_offset = shm::kDataSize - 4096},
    {.name = "negative buffer offset", .code = RK512_BUFFER_TOO_SMALL, .data_offset = -2},
    {.name = "buffer size past the data area",
     .code = RK512_BUFFER_TOO_SMALL,
     .data_size = INT_MAX},
    {.name = "dwtyp d", .code = RK512_BAD_DWTYP, .address = {.dwtyp = 'd'}},
    {.name = "dwtyp X", .code = kPasses, .address = {.dwtyp = 'X'}},
    {.name = "dwtyp A with dbnr 0", .code = RK512_BAD_DWTYP, .address = {.dwtyp = 'A', .dbnr = 0}},
    {.name = "dbnr 1", .code = RK512_BAD_DBNR, .address = {.dbnr = 1}},
    {.name = "dbnr 2", .code = kPasses, .address = {.dbnr = 2}},
    {.name = "dwnr -1", .code = RK512_BAD_DWNR, .address = {.dwnr = -1}},
    {.name = "dwnr 255", .code = kPasses, .address = {.dwnr = 255}},
    {.name = "dwnr 256", .code = RK512_BAD_DWNR, .address = {.dwnr = 256}},
    {.name = "dwanz 0", .code = RK512_BAD_DWANZ, .address = {.dwanz = 0}},
    {.name = "dwanz -1", .code = RK512_BAD_DWANZ, .address = {.dwanz = -1}},
    {.name = "dwanz 2049", .code = RK512_BAD_DWANZ, .address = {.dwanz = 2049}},
    {.name = "dwnr 255 dwanz 1793", .code = kPasses, .address = {.dwnr = 255, .dwanz = 1793}},
    {.name = "dwnr 255 dwanz 1794",
     .code = RK512_BAD_DWNR_DWANZ,
     .address = {.dwnr = 255, .dwanz = 1794}},
    {.name = "kmbit 7 kmbyte 10", .code = kPasses, .address = {.kmbyte = 10, .kmbit = 7}},
    {.name = "kmbit 8", .code = RK512_BAD_KMBIT, .address = {.kmbyte = 10, .kmbit = 8}},
    {.name = "kmbit 14", .code = RK512_BAD_KMBIT, .address = {.kmbyte = 255, .kmbit = 14}},
    {.name = "kmbit 15 kmbyte 254",
     .code = RK512_BAD_KMBIT,
     .address = {.kmbyte = 254, .kmbit = 15}},
    {.name = "kmbit 16", .code = RK512_BAD_KMBIT, .address = {.kmbyte = 255, .kmbit = 16}},
    {.name = "cpu 15", .code = kPasses, .address = {.cpu_nr = 15}},
    {.name = "cpu 16", .code = RK512_BAD_CPU_NR, .address = {.cpu_nr = 16}},
};

// Counts the looks at the segment; at the second look at server_stat (the
// loop's first test, after the check's) it reports a shutdown, so that a
// request that passed every check ends before its first step.
struct LookCounter {
  // The address of server_stat in the test's segment, by which the hook recognises that field.
  const unsigned char* server_stat = nullptr;
  int looks = 0;
  int server_stat_looks = 0;
};
// Global because the hook is a plain function that receives only the field's address. Its two
// counts are reset before each request.
LookCounter counter;

void count_look(const unsigned char* field) {
  ++counter.looks;
  if (field != counter.server_stat) return;
  // Testing for exactly 2 stores the shutdown once; further looks are only counted. The const_cast
  // is allowed because the segment itself is writable memory.
  if (++counter.server_stat_looks == 2)
    shm::Field<std::int8_t>(const_cast<unsigned char*>(field)).store(shm::kShutdown);
}

// The row's own values are stored last, on top of the freshly initialised segment and the granted
// block. For another owner any pid but this process's own will do, hence getpid() + 1.
void prepare(const PrivateSegment& seg, const CheckRow& row, unsigned char* detached_base) {
  seg.init_like_server();
  seg.grant_block(kBlock, row.other_owner ? getpid() + 1 : getpid(), row.data_offset,
                  row.data_size);
  seg.view().block(kBlock).auftr_art().store(row.auftr_art);
  seg.view().server_stat().store(row.server_stat);
  rk512_cstruct* record = getserver(0);
  record->open = row.attached ? 1 : 0;
  // A detached record must not be used at all: any access would fault.
  record->shm_ptr = row.attached ? seg.base() : detached_base;
  // The client entry may name a block other than the one granted, such as 64, or -1 for a free
  // entry.
  record->auftr[0].shm_auftr_nr = row.block_index;
}

TEST(TransferChecks, OrderCodesAndNothingChanged) {
  PrivateSegment seg;
  attach_with_block(seg, kBlock, 0, 4098);
  counter.server_stat = seg.base() + shm::kServerStat;
  const Kind kinds[] = {Kind::kWrite, Kind::kFetch, Kind::kPoll};
  // 2048 words are more than the largest passing row needs, which is 1793. The pattern makes a
  // stray write visible.
  std::vector<std::uint16_t> words(2048, 0x5A5A);

  for (const CheckRow& row : kRows) {
    for (const Kind kind : kinds) {
      SCOPED_TRACE(std::string(row.name) + " / " + kind_name(kind));
      // Repeated for each kind, since the previous request may have left its traces in the segment
      // or the record.
      prepare(seg, row, nullptr);
      const std::vector<unsigned char> segment_before(seg.base(), seg.base() + seg.size());
      const rk512_cauftr entry_before = getserver(0)->auftr[0];
      counter.looks = 0;
      counter.server_stat_looks = 0;
      ScopedLookHook hook(count_look);
      // Neither byte starts at 0, so the zeros checked below must have been written by the
      // request, even by one refused before it looked at the segment.
      unsigned char stat3964 = 0xEE, stat512 = 0xEE;

      const int result = call_request(kind, row.address, words.data(), &stat3964, &stat512);

      hook.end();
      int expected = row.code;
      // Poll differs in the two rows with a bad job number, where it answers RK512_BAD_BLOCK.
      if (kind == Kind::kPoll && row.poll_code != kSameAsWrite) expected = row.poll_code;
      if (expected == kPasses) {
        EXPECT_EQ(result, RK512_SHUTDOWN) << "a passing request must reach its step loop";
        // Takes back the shutdown stored by the hook; otherwise the comparison with the copy would
        // report the test's own change.
        seg.view().server_stat().store(row.server_stat);
      } else {
        EXPECT_EQ(result, expected);
      }
      EXPECT_EQ(stat3964, 0);
      EXPECT_EQ(stat512, 0);
      if (!row.looks_at_segment) {
        EXPECT_EQ(counter.looks, 0);
      }
      EXPECT_EQ(std::memcmp(segment_before.data(), seg.base(), seg.size()), 0)
          << "the segment changed";
      EXPECT_EQ(std::memcmp(&entry_before, &getserver(0)->auftr[0], sizeof entry_before), 0)
          << "the client job entry changed";
      // ASSERT stops at the first changed word instead of reporting up to 2048 of them.
      for (std::uint16_t w : words) ASSERT_EQ(w, 0x5A5A) << "the caller's buffer changed";
    }
  }
}

}  // namespace
}  // namespace rk512::test
