// Transfers against the real server on its simulated controller: round
// trips, data types kept apart, priorities, polls, removal during a slow
// job, and a segment that another process has made hostile.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "client_internal.h"
#include "client_seams.h"
#include "transfer_helpers.h"

namespace rk512::test {
namespace {

// 4096 bytes hold 2048 words of two bytes, the longest transfer among the round-trip rows; tests
// that pass 512 instead get room for 256 words.
constexpr int kBufferBytes = 4096;
constexpr int kTimeoutS = 10;
constexpr std::uint16_t kGuard = 0xBEEF;
constexpr int kGuardWords = 16;

// Seed 3 gives 94, 101, 108 and seed 4 gives 125, 132, 139. Neighbours differ by 7, so words
// shifted by one place show up, and two seeds differ at every index, so words left over from
// another write show up too.
std::vector<std::uint16_t> pattern(int count, std::uint16_t seed) {
  std::vector<std::uint16_t> w(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) w[i] = static_cast<std::uint16_t>(seed * 31 + i * 7 + 1);
  return w;
}

// GoogleTest builds a new fixture for each test, so no test sees data that another one wrote.
// TearDown runs before the fixture is destroyed, so the library closes its side while server_
// still exists.
class ServerTransfers : public ::testing::Test {
 protected:
  explicit ServerTransfers(ServerProcess::Options options = {}) : server_(options) {}

  // A fatal failure here skips the test body, but TearDown still runs.
  void SetUp() override {
    ASSERT_TRUE(server_.ready()) << server_.log();
    ASSERT_EQ(rk512m_open_shm(0, server_.rc_file().c_str(), 60), RK512_OK);
  }
  void TearDown() override { rk512m_close_shm(0, 5); }

  // The ASSERT_ macros need a void function, so a refused job is only recorded here and the
  // negative number is still returned to the test.
  int open_job(int bufsize = kBufferBytes) {
    const int job = rk512m_open_auftr(0, bufsize, kTimeoutS);
    EXPECT_GE(job, 0) << clinit_result(job);
    return job;
  }
  // The library's job number and the block's number in the segment are two different things;
  // shm_auftr_nr leads from the first to the second.
  shm::BlockView block_of(int job) const {
    return shm::SegmentView(getserver(0)->shm_ptr).block(getserver(0)->auftr[job].shm_auftr_nr);
  }

  // The word count comes from the vector, so it cannot disagree with the buffer. The error bytes
  // go to s3964_ and s512_, which fetch() uses too: a test has to look at them before its next
  // transfer.
  int write(int job, char dwtyp, int dwnr, const std::vector<std::uint16_t>& words) {
    return rkm_write(0, static_cast<unsigned char>(job), words.data(), dwtyp, 100, dwnr,
                     static_cast<int>(words.size()), 255, 15, 0, kTimeoutS, &s3964_, &s512_);
  }
  // Fetches count words into a buffer followed by guard words.
  int fetch(int job, char dwtyp, int dwnr, int count, std::vector<std::uint16_t>& words) {
    // The whole vector is refilled, so words from an earlier fetch cannot pass as new ones. With a
    // count of 10 it has 26 words, and a correct fetch leaves indices 10 to 25 at kGuard.
    words.assign(static_cast<std::size_t>(count + kGuardWords), kGuard);
    return rkm_fetch(0, static_cast<unsigned char>(job), words.data(), dwtyp, 100, dwnr, count, 255,
                     15, 0, kTimeoutS, &s3964_, &s512_);
  }
  // Checks from index count to the end. A count of 0 therefore asks whether the whole buffer is
  // untouched, which the refused fetch and poll rows rely on.
  static bool guards_intact(const std::vector<std::uint16_t>& words, int count) {
    for (std::size_t i = static_cast<std::size_t>(count); i < words.size(); ++i)
      if (words[i] != kGuard) return false;
    return true;
  }

  ServerProcess server_;
  unsigned char s3964_ = 0, s512_ = 0;
};

TEST_F(ServerTransfers, RoundTripsAtStartMiddleAndEnd) {
  struct Row {
    const char* name;
    int dwnr, dwanz;
  };
  // The last row ends exactly at the block's end: 255 + 1793 = 2048, so its last word is number
  // 2047. The rows at 255 start at the highest word number that the tool's usage text names.
  const Row rows[] = {
      {"1 word at the start", 0, 1},
      {"1 word in the middle", 128, 1},
      {"1 word at word 255", 255, 1},
      {"10 words at the start", 0, 10},
      {"10 words in the middle", 128, 10},
      {"10 words at word 255", 255, 10},
      {"2048 words, the whole block", 0, 2048},
      {"1793 words up to word 2047", 255, 1793},
  };
  const int job = open_job();
  std::uint16_t seed = 1;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row sends its own pattern, because the rows overlap: a write that did nothing would
    // leave an earlier row's words there and fail the comparison.
    const std::vector<std::uint16_t> sent = pattern(row.dwanz, seed++);
    EXPECT_EQ(write(job, 'D', row.dwnr, sent), RK512_WRITE_DONE);
    EXPECT_EQ(s3964_, 0);
    EXPECT_EQ(s512_, 0);
    std::vector<std::uint16_t> got;
    EXPECT_EQ(fetch(job, 'D', row.dwnr, row.dwanz, got), RK512_OK);
    // got is longer than sent by the guard words, so the comparison runs over the length of sent
    // only.
    EXPECT_TRUE(std::equal(sent.begin(), sent.end(), got.begin()));
    EXPECT_TRUE(guards_intact(got, row.dwanz));
  }
}

// Both types use the same number and the same first word, and both writes come before the first
// fetch. If the two shared storage, the first fetch would bring the DX words, as they were written
// last.
TEST_F(ServerTransfers, DbAndDxKeptApart) {
  const int job = open_job();
  const std::vector<std::uint16_t> db = pattern(10, 3), dx = pattern(10, 4);
  ASSERT_EQ(write(job, 'D', 20, db), 2);
  ASSERT_EQ(write(job, 'X', 20, dx), 2);
  std::vector<std::uint16_t> got;
  ASSERT_EQ(fetch(job, 'D', 20, 10, got), 0);
  EXPECT_TRUE(std::equal(db.begin(), db.end(), got.begin())) << "DB 100 took the DX words";
  ASSERT_EQ(fetch(job, 'X', 20, 10, got), 0);
  EXPECT_TRUE(std::equal(dx.begin(), dx.end(), got.begin()));
}

TEST_F(ServerTransfers, PollDeliversFreshWordsAfterAWrite) {
  // The poll keeps its own job occupied, so the writes need a second one.
  const int poll_job = open_job(512);
  const int write_job = open_job(512);
  const std::vector<std::uint16_t> before = pattern(10, 5), after = pattern(10, 6);
  ASSERT_EQ(write(write_job, 'D', 40, before), 2);
  std::vector<std::uint16_t> polled(10 + kGuardWords, kGuard);
  ASSERT_EQ(rkm_poll(0, static_cast<unsigned char>(poll_job), polled.data(), 'D', 100, 40, 10, 255,
                     15, 0, kTimeoutS, &s3964_, &s512_, 100),
            0);
  // Collects data sets until pred holds for one of them.
  auto poll_until = [&](const std::vector<std::uint16_t>& want) {
    // A data set with other words is no failure: one read before the write may still arrive after
    // it. The bound of 100 looks ends the test when the wanted words don't come.
    for (int i = 0; i < 100; ++i) {
      unsigned char funktion = 0, a = 0, b = 0;
      const int r = rkm_control(0, static_cast<unsigned char>(poll_job), &funktion, &a, &b, 50);
      if (r < 0) {
        ADD_FAILURE() << "rkm_control gave " << r;
        return false;
      }
      // polled is the buffer that was handed to rkm_poll; it is compared only when rkm_control
      // reports 3, a data set.
      if (r == 3 && std::equal(want.begin(), want.end(), polled.begin())) return true;
    }
    return false;
  };
  // Seeing the old words first proves that the poll runs and that the later match comes from the
  // second write.
  EXPECT_TRUE(poll_until(before));
  ASSERT_EQ(write(write_job, 'D', 40, after), 2);
  EXPECT_TRUE(poll_until(after)) << "the poll never delivered the written words";
  EXPECT_TRUE(guards_intact(polled, 10));
}

// The client changes data_offset at the chosen look, as another process
// could at any moment; hostile_offset is what it writes there.
const unsigned char* watched_offset = nullptr;
// The hook is a plain function without captures, so its settings and its counter live at namespace
// scope and have to be set anew for each row.
int offset_looks = 0;
int change_at = 0;
std::int32_t hostile_offset = 0;
// The short circuit counts only looks at the watched field, and the store happens at exactly one
// of them. With change_at 2, the first look makes the counter 1 and returns, the second makes it 2
// and stores, and a third would pass.
void change_offset_hook(const unsigned char* field) {
  if (field != watched_offset || ++offset_looks != change_at) return;
  shm::Field<std::int32_t>(const_cast<unsigned char*>(field)).store(hostile_offset);
}

TEST_F(ServerTransfers, HostileBufferOffsetGivesMinus11AndTouchesNothing) {
  struct Row {
    const char* name;
    Kind kind;
    int change_at;  // 1: before the check, 2: between the check and the copy
    std::int32_t offset;
  };
  // Offsets count from the start of the data area. A request of 256 words takes 512 bytes, so from
  // kDataSize - 8 it would run 504 bytes past the end, and from -64 it would begin in the bytes in
  // front of the area.
  const Row rows[] = {
      {"write, offset past the area, at the check", Kind::kWrite, 1, shm::kDataSize - 8},
      {"write, offset before the area, before the copy", Kind::kWrite, 2, -64},
      {"write, offset past the area, before the copy", Kind::kWrite, 2, shm::kDataSize - 8},
      {"fetch, offset before the area, at the check", Kind::kFetch, 1, -64},
      {"fetch, offset past the area, before the copy", Kind::kFetch, 2, shm::kDataSize - 8},
      {"poll, offset before the area, before the copy", Kind::kPoll, 2, -128},
  };
  const int job = open_job(512);
  unsigned char* const base = getserver(0)->shm_ptr;
  const shm::BlockView block = block_of(job);
  // Kept so that each row can put the offset back; the next row and the closing fetch need the
  // block's real buffer.
  const std::int32_t real_offset = block.data_offset().load();
  ASSERT_EQ(write(job, 'D', 0, pattern(256, 7)), 2);  // the block's buffer now holds words

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The 128 server bytes before the data area and the last bytes of it.
    const std::vector<unsigned char> below(base + shm::kDataOffset - 128, base + shm::kDataOffset);
    // These 64 bytes include the last 8 of the area, which a copy to kDataSize - 8 would hit
    // first; the 128 bytes below reach back as far as the lowest offset, -128.
    const std::vector<unsigned char> top(base + shm::kSegmentSize - 64, base + shm::kSegmentSize);
    std::vector<std::uint16_t> words(256 + kGuardWords, kGuard);
    watched_offset = block.data_offset().address();
    // The count restarts before the hook goes in, else the looks of the previous row would shift
    // the moment of the change.
    offset_looks = 0;
    change_at = row.change_at;
    hostile_offset = row.offset;
    ScopedLookHook hook(change_offset_hook);
    Address address;
    address.dwanz = 256;
    address.timeout_s = kTimeoutS;
    const int result = call_request(row.kind, address, words.data(), &s3964_, &s512_);
    // The hook ends before the offset is restored. Were it still active with a look to go, it
    // could change the field again during a later call.
    hook.end();
    block.data_offset().store(real_offset);

    EXPECT_EQ(result, RK512_BUFFER_TOO_SMALL);
    // A refusal must also give the block's lock back, or the job could not be used for the next
    // row.
    EXPECT_EQ(block.client_lock().load(), 0);
    EXPECT_TRUE(guards_intact(words, 256));
    // For fetch and poll all 272 words must still be guards, not just the 16 behind the requested
    // ones. A write only reads the buffer, so the check says nothing there.
    if (row.kind != Kind::kWrite) {
      EXPECT_TRUE(guards_intact(words, 0)) << "nothing may be copied into the caller's buffer";
    }
    EXPECT_EQ(std::memcmp(below.data(), base + shm::kDataOffset - 128, 128), 0);
    EXPECT_EQ(std::memcmp(top.data(), base + shm::kSegmentSize - 64, 64), 0);
  }
  std::vector<std::uint16_t> got;
  EXPECT_EQ(fetch(job, 'D', RK512_OK, 10, got), 0) << "the job must still serve";
}

TEST_F(ServerTransfers, ServerRefusesARequestWithHugeDwanzAndKeepsServing) {
  const int job = open_job(512);
  const int other = open_job(512);
  unsigned char* const base = getserver(0)->shm_ptr;
  const shm::BlockView block = block_of(job);
  const std::vector<unsigned char> area_before(base + shm::kDataOffset, base + shm::kSegmentSize);
  // Written around the library, as a faulty client could.
  rk512::test::HandRequest huge;
  // Twice this count is 4294967294, which does not fit a 32-bit int, so a byte length computed in
  // that width would go wrong.
  huge.dwanz = 0x7FFFFFFF;
  rk512::test::post_request(block, shm::kFetch, huge);
  // Waits for any answer and compares it afterwards, so that a wrong status shows its value
  // instead of ending as a timeout.
  ASSERT_TRUE(wait_until([&] { return block.auftr_stat().load() != 0; }, 5000));
  EXPECT_EQ(block.auftr_stat().load(), shm::kFetchFailed);
  EXPECT_EQ(std::memcmp(area_before.data(), base + shm::kDataOffset, area_before.size()), 0)
      << "the server wrote into the data area";
  // The block has to be idle again before job is used for the fetch below.
  ASSERT_TRUE(wait_until([&] { return block.auftr_art().load() == shm::kIdle; }, 5000));

  const std::vector<std::uint16_t> sent = pattern(10, 8);
  // Written through one job and fetched through the refused one: this shows that both still work
  // and that the words went by way of the controller.
  EXPECT_EQ(write(other, 'D', 0, sent), RK512_WRITE_DONE);
  std::vector<std::uint16_t> got;
  EXPECT_EQ(fetch(job, 'D', RK512_OK, 10, got), 0);
  EXPECT_TRUE(std::equal(sent.begin(), sent.end(), got.begin()));
}

// ---- with a slow controller ------------------------------------------------

ServerProcess::Options slow_server() {
  // The delay of 300 ms is well above the 50 ms that the tests sleep, so the first job is still
  // under way when they go on.
  ServerProcess::Options options;
  options.args = {"--simulate", "--sim-delay-ms", "300"};
  return options;
}

class SlowServerTransfers : public ServerTransfers {
 protected:
  // The options have to reach the base constructor, since server_ is built there.
  SlowServerTransfers() : ServerTransfers(slow_server()) {}
};

// While a first job keeps the controller busy, a normal and then a priority
// job are posted: the priority job is carried out first.
TEST_F(SlowServerTransfers, PriorityJobOvertakesANormalOne) {
  const int busy = open_job(512), normal = open_job(512), prio = open_job(512);
  const std::vector<std::uint16_t> words = pattern(10, 9);
  unsigned char a = 0, b = 0;
  std::vector<std::uint16_t> sink(10);
  ASSERT_EQ(rkm_fetch_strt(0, static_cast<unsigned char>(busy), sink.data(), 'D', 100, 0, 10, 255,
                           15, 0, kTimeoutS, &a, &b),
            0);
  // Gives the server time to take up the busy job; otherwise all three could be waiting together
  // and the priority job might simply go first. The normal job is posted before the priority one,
  // so plain order of arrival would fail the test.
  test::sleep_ms(50);
  ASSERT_EQ(rkm_write_strt(0, static_cast<unsigned char>(normal), words.data(), 'D', 100, 0, 10,
                           255, 15, 0, kTimeoutS, &a, &b),
            0);
  ASSERT_EQ(rkm_write_prio_strt(0, static_cast<unsigned char>(prio), words.data(), 'D', 100, 0, 10,
                                255, 15, 0, kTimeoutS, &a, &b),
            0);
  const shm::BlockView normal_block = block_of(normal), prio_block = block_of(prio);
  bool normal_done = false, prio_done_first = false;
  ASSERT_TRUE(wait_until(
      [&] {
        // The priority status is read first on purpose. Done there and not done in the later look
        // at the normal job proves the order; read the other way round, the normal job could
        // finish between the two looks unnoticed.
        const bool prio_done = prio_block.auftr_stat().load() != 0;
        normal_done = normal_block.auftr_stat().load() != 0;
        if (prio_done && !normal_done) prio_done_first = true;
        return normal_done;
      },
      10000));
  EXPECT_TRUE(prio_done_first) << "the normal job finished before the priority job";
  EXPECT_EQ(prio_block.auftr_stat().load(), shm::kWriteDone);
}

// A job slot released while its job runs: the release returns, and the
// server goes on serving, also a job on the block it hands out next.
TEST_F(SlowServerTransfers, RemovalDuringASlowJob) {
  const int job = open_job(512);
  const std::vector<std::uint16_t> words = pattern(10, 10);
  ASSERT_EQ(rkm_write_strt(0, static_cast<unsigned char>(job), words.data(), 'D', 100, 0, 10, 255,
                           15, 0, kTimeoutS, &s3964_, &s512_),
            0);
  test::sleep_ms(50);
  EXPECT_EQ(rk512m_close_auftr(RK512_OK, static_cast<unsigned char>(job), kTimeoutS), RK512_OK);
  const int next = open_job(512);
  std::vector<std::uint16_t> got;
  // The released job wrote to DB, the new one works on DX, so a late end of the old write cannot
  // alter the words compared below.
  EXPECT_EQ(fetch(next, 'X', RK512_OK, 10, got), 0);
  // An error byte left behind by the released job must not appear as the new job's result.
  EXPECT_EQ(s512_, 0);
  EXPECT_TRUE(guards_intact(got, 10));
  const std::vector<std::uint16_t> sent = pattern(10, 11);
  EXPECT_EQ(write(next, 'X', 0, sent), RK512_WRITE_DONE);
  EXPECT_EQ(fetch(next, 'X', RK512_OK, 10, got), 0);
  EXPECT_TRUE(std::equal(sent.begin(), sent.end(), got.begin()));
}

}  // namespace
}  // namespace rk512::test
