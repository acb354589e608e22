// The host blocks: the controller's SEND and FETCH on them, the clients'
// fetch and write, the coordination flags between the two, and the durable
// store under refusals and kills.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host_blocks.h"
#include "host_store.h"
#include "test_support.h"

namespace {

using rk512::server::HostBlockId;
using rk512::server::HostBlocks;
using rk512::server::HostImage;
using rk512::server::HostOpenNote;
using rk512::server::HostOutcome;
using rk512::server::HostResult;
using rk512::server::HostStore;
using Words = std::vector<std::uint16_t>;

constexpr std::uint8_t kNoFlagByte = 255;
constexpr std::uint8_t kNoFlagBit = 15;
const HostBlocks::WallTime kNow{std::chrono::seconds(1'700'000'000)};

std::unique_ptr<HostBlocks> open_blocks(const std::string& list, const std::string& store = "",
                                        HostOpenNote* note = nullptr) {
  std::string error;
  auto blocks = HostBlocks::open(list, store, &error, note);
  EXPECT_TRUE(blocks) << error;
  return blocks;
}

// Words that tell their place and their writer apart.
Words pattern(std::size_t count, std::uint16_t seed) {
  Words words(count);
  for (std::size_t i = 0; i < count; ++i) words[i] = static_cast<std::uint16_t>(seed * 31 + i);
  return words;
}

std::string describe(const HostResult& r) {
  static const char* const names[] = {"done", "refused", "store failed", "not a host block",
                                      "not yet"};
  char text[64];
  std::snprintf(text, sizeof text, "%s 0x%02X", names[static_cast<int>(r.outcome)], r.error);
  return text;
}

bool done(const HostResult& r) {
  return r.outcome == HostOutcome::kDone && r.error == 0;
}

bool refused(const HostResult& r, std::uint8_t error) {
  return r.outcome == HostOutcome::kRefused && r.error == error;
}

Words block_words(const HostBlocks& blocks, std::size_t index) {
  const HostImage image = blocks.image();
  return Words(image.words[index].begin(), image.words[index].end());
}

TEST(HostBlocks, OpensTheListOfTheSimulationsSyntax) {
  auto blocks = open_blocks(" D200-202 , X5,D201");
  ASSERT_TRUE(blocks);
  const std::vector<HostBlockId> expected = {{'D', 200}, {'D', 201}, {'D', 202}, {'X', 5}};
  EXPECT_EQ(blocks->blocks(), expected);
  EXPECT_TRUE(blocks->is_host_block('X', 5));
  EXPECT_FALSE(blocks->is_host_block('D', 5));
  EXPECT_TRUE(open_blocks("D65535"));

  struct Row {
    const char* list;
    const char* reason;
  };
  const Row rows[] = {
      {"", "is not D<n>"},
      {"D1", "is not D<n>"},
      {"E5", "is not D<n>"},
      {"D9-3", "is not D<n>"},
      {"D2-1026", "more than 1024"},
      {"D2-65535", "more than 1024"},
      {"D2-600,X2-600", "more than 1024"},
  };
  for (const Row& row : rows) {
    std::string error;
    EXPECT_FALSE(HostBlocks::open(row.list, "", &error)) << row.list;
    EXPECT_NE(error.find("host blocks"), std::string::npos) << row.list << ": " << error;
    EXPECT_NE(error.find(row.reason), std::string::npos) << row.list << ": " << error;
  }
  // Overlaps count once: 1024 distinct blocks are allowed.
  EXPECT_TRUE(open_blocks("D2-1025,D2-1025,D3"));
}

// Each length of the telegrams' continuation (1, 64, 65 words, 130 words,
// the rest of the block) goes in whole and comes back whole, and no word
// beside it moves.
TEST(HostBlocks, SendAndFetchCarryEveryLength) {
  struct Row {
    int dw;
    std::size_t count;
  };
  const Row rows[] = {{0, 1},    {7, 64},           {100, 65}, {255, 130},
                      {0, 2048}, {255, 2048 - 255}, {2047, 1}};
  for (const Row& row : rows) {
    SCOPED_TRACE("DW " + std::to_string(row.dw) + ", " + std::to_string(row.count) + " words");
    auto blocks = open_blocks("D10,X10");
    const Words words = pattern(row.count, static_cast<std::uint16_t>(row.dw + 1));
    ASSERT_TRUE(
        done(blocks->controller_send('X', 10, row.dw, words, kNoFlagByte, kNoFlagBit, kNow)));

    Words back(row.count);
    ASSERT_TRUE(
        done(blocks->controller_fetch('X', 10, row.dw, back, kNoFlagByte, kNoFlagBit, kNow)));
    EXPECT_EQ(back, words);
    Words seen(row.count);
    ASSERT_TRUE(done(blocks->client_fetch('X', 10, row.dw, seen, kNoFlagByte, kNoFlagBit)));
    EXPECT_EQ(seen, words);

    Words expected(2048, 0);
    std::copy(words.begin(), words.end(), expected.begin() + row.dw);
    EXPECT_EQ(block_words(*blocks, 1), expected);
    EXPECT_EQ(block_words(*blocks, 0), Words(2048, 0)) << "DB 10 untouched";

    // And the clients' write the other way.
    const Words written = pattern(row.count, 999);
    ASSERT_TRUE(done(blocks->client_write('D', 10, row.dw, written, kNoFlagByte, kNoFlagBit)));
    ASSERT_TRUE(
        done(blocks->controller_fetch('D', 10, row.dw, back, kNoFlagByte, kNoFlagBit, kNow)));
    EXPECT_EQ(back, written);
  }
}

// What is refused moves nothing: no word, no flag.
TEST(HostBlocks, RefusalsMoveNothing) {
  struct Row {
    const char* name;
    char area;
    std::uint16_t db;
    int dw;
    std::size_t count;
    HostOutcome outcome;
    std::uint8_t error;
  };
  const Row rows[] = {
      {"2049 words", 'D', 10, 0, 2049, HostOutcome::kRefused, 0x0A},
      {"DW 255 + 1794", 'D', 10, 255, 1794, HostOutcome::kRefused, 0x0A},
      {"DW 2047 + 2", 'D', 10, 2047, 2, HostOutcome::kRefused, 0x0A},
      {"DW -1", 'D', 10, -1, 1, HostOutcome::kRefused, 0x0A},
      {"no words", 'D', 10, 0, 0, HostOutcome::kRefused, 0x0C},
      {"data type E", 'E', 10, 0, 4, HostOutcome::kRefused, 0x0C},
      {"not a host block", 'D', 11, 0, 4, HostOutcome::kNotHostBlock, 0},
      {"DX of a DB", 'X', 10, 0, 4, HostOutcome::kNotHostBlock, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto blocks = open_blocks("D10");
    const Words words = pattern(row.count, 5);
    const auto check = [&](const HostResult& r) {
      EXPECT_EQ(r.outcome, row.outcome) << describe(r);
      EXPECT_EQ(r.error, row.error) << describe(r);
    };
    check(blocks->controller_send(row.area, row.db, row.dw, words, 1, 0, kNow));
    Words out(row.count, 0xBEEF);
    check(blocks->controller_fetch(row.area, row.db, row.dw, out, 1, 1, kNow));
    EXPECT_EQ(out, Words(row.count, 0xBEEF));
    check(blocks->client_write(row.area, row.db, row.dw, words, 1, 2));
    check(blocks->client_fetch(row.area, row.db, row.dw, out, kNoFlagByte, kNoFlagBit));
    EXPECT_EQ(blocks->image().words[0], rk512::server::HostWords{});
    EXPECT_EQ(blocks->status().flags_set_now, 0);
    EXPECT_EQ(blocks->changes(), 0u);
  }
}

// A controller telegram naming a set flag is refused 0x32 and moves
// nothing; one naming no flag (byte 255, or a bit above 7) is not held up.
TEST(HostBlocks, SetFlagRefusesTheController) {
  auto blocks = open_blocks("D10");
  const Words first = pattern(4, 1);
  const Words second = pattern(4, 2);
  ASSERT_TRUE(done(blocks->controller_send('D', 10, 0, first, 3, 5, kNow)));
  EXPECT_TRUE(blocks->flag_set(3, 5));
  EXPECT_TRUE(refused(blocks->controller_send('D', 10, 0, second, 3, 5, kNow), 0x32));
  Words out(4);
  EXPECT_TRUE(refused(blocks->controller_fetch('D', 10, 0, out, 3, 5, kNow), 0x32));
  const Words now_held = block_words(*blocks, 0);
  EXPECT_EQ(Words(now_held.begin(), now_held.begin() + 4), first);

  // Other flags, and no flag at all, go through.
  EXPECT_TRUE(done(blocks->controller_send('D', 10, 4, second, 3, 4, kNow)));
  EXPECT_TRUE(done(blocks->controller_send('D', 10, 8, second, kNoFlagByte, kNoFlagBit, kNow)));
  EXPECT_TRUE(done(blocks->controller_send('D', 10, 8, second, 3, 8, kNow)));
  EXPECT_TRUE(done(blocks->controller_send('D', 10, 8, second, 255, 5, kNow)));
  EXPECT_TRUE(done(blocks->controller_fetch('D', 10, 0, out, 254, 7, kNow)));
  EXPECT_EQ(blocks->status().flags_set_now, 3);  // 3.5, 3.4, 254.7
  EXPECT_FALSE(blocks->flag_set(3, 8));
}

// The controller SENDs data sets under one flag, the client takes them:
// each SEND in between is refused, none is lost, none taken twice.
TEST(HostBlocks, FlaggedStreamHandsEachSetOnce) {
  auto blocks = open_blocks("D10");
  Words taken(3);
  for (std::uint16_t set = 1; set <= 20; ++set) {
    SCOPED_TRACE("set " + std::to_string(set));
    const Words words = pattern(3, set);
    ASSERT_TRUE(done(blocks->controller_send('D', 10, 0, words, 7, 0, kNow)));
    EXPECT_TRUE(refused(blocks->controller_send('D', 10, 0, pattern(3, 0), 7, 0, kNow), 0x32));
    ASSERT_TRUE(done(blocks->client_fetch('D', 10, 0, taken, 7, 0)));
    EXPECT_EQ(taken, words);
    EXPECT_EQ(blocks->client_fetch('D', 10, 0, taken, 7, 0).outcome, HostOutcome::kNotYet);
  }
  const auto counters = blocks->status().blocks[0];
  EXPECT_EQ(counters.sends, 20u);
  EXPECT_EQ(counters.refused_flag_set, 20u);
  EXPECT_EQ(counters.flags_set, 20u);
  EXPECT_EQ(counters.flags_cleared, 20u);
  EXPECT_EQ(counters.client_fetches, 20u);
}

// The same from two threads, the controller repeating what was refused and
// the client waiting through changes() and on_change() without polling:
// the client sees exactly 1..N.
TEST(HostBlocks, FlaggedStreamAcrossThreads) {
  auto blocks = open_blocks("D10,D11");
  std::mutex mutex;
  std::condition_variable wake;
  blocks->on_change([&] {
    std::lock_guard<std::mutex> lock(mutex);
    wake.notify_all();
  });
  constexpr std::uint16_t kSets = 400;
  std::atomic<int> refusals{0};
  std::thread controller([&] {
    for (std::uint16_t set = 1; set <= kSets; ++set) {
      const Words words = pattern(65, set);
      for (;;) {
        const HostResult r = blocks->controller_send('D', 10, 0, words, 0, 3, kNow);
        if (done(r)) break;
        ASSERT_TRUE(refused(r, 0x32)) << describe(r);
        ++refusals;
        std::this_thread::yield();
      }
      // Unflagged traffic on the other block in between.
      blocks->controller_send('D', 11, 0, words, kNoFlagByte, kNoFlagBit, kNow);
    }
  });
  std::vector<std::uint16_t> seen;
  Words words(65);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (seen.size() < kSets && std::chrono::steady_clock::now() < give_up) {
    const HostResult r = blocks->client_fetch('D', 10, 0, words, 0, 3);
    if (r.outcome == HostOutcome::kNotYet) {
      std::unique_lock<std::mutex> lock(mutex);
      wake.wait_until(lock, give_up, [&] { return blocks->changes() != r.changes; });
      continue;
    }
    ASSERT_TRUE(done(r)) << describe(r);
    const std::uint16_t set = static_cast<std::uint16_t>((words[0]) / 31);
    EXPECT_EQ(words, pattern(65, set)) << "one set, whole";
    seen.push_back(set);
  }
  controller.join();
  ASSERT_EQ(seen.size(), kSets);
  for (std::uint16_t i = 0; i < kSets; ++i) ASSERT_EQ(seen[i], i + 1) << "at " << i;
  EXPECT_EQ(blocks->status().blocks[0].refused_flag_set, static_cast<std::uint64_t>(refusals));
}

// A client fetch naming a flag waits (kNotYet, nothing changed) until the
// controller delivers, is told of it, then takes the words and the flag.
TEST(HostBlocks, ClientFetchWithFlagWaitsForTheSend) {
  auto blocks = open_blocks("X20");
  int woken = 0;
  blocks->on_change([&] { ++woken; });
  Words out(10, 0xBEEF);
  const HostResult waiting = blocks->client_fetch('X', 20, 5, out, 12, 1);
  EXPECT_EQ(waiting.outcome, HostOutcome::kNotYet);
  EXPECT_EQ(out, Words(10, 0xBEEF));
  EXPECT_FALSE(blocks->flag_set(12, 1));
  EXPECT_EQ(blocks->client_fetch('X', 20, 5, out, 12, 1).outcome, HostOutcome::kNotYet);
  EXPECT_EQ(woken, 0);
  EXPECT_EQ(blocks->changes(), waiting.changes);

  // A SEND under another flag is no delivery for this one.
  ASSERT_TRUE(done(blocks->controller_send('X', 20, 5, pattern(10, 1), 12, 2, kNow)));
  EXPECT_EQ(blocks->client_fetch('X', 20, 5, out, 12, 1).outcome, HostOutcome::kNotYet);

  const Words words = pattern(10, 2);
  ASSERT_TRUE(done(blocks->controller_send('X', 20, 5, words, 12, 1, kNow)));
  EXPECT_EQ(woken, 2);
  EXPECT_GT(blocks->changes(), waiting.changes);
  ASSERT_TRUE(done(blocks->client_fetch('X', 20, 5, out, 12, 1)));
  EXPECT_EQ(out, words);
  EXPECT_FALSE(blocks->flag_set(12, 1));
  EXPECT_TRUE(blocks->flag_set(12, 2));
  EXPECT_EQ(woken, 3);

  // Without a flag a client fetch never waits.
  ASSERT_TRUE(done(blocks->client_fetch('X', 20, 5, out, kNoFlagByte, kNoFlagBit)));
  EXPECT_EQ(out, words);
}

// The controller FETCHes under a flag: refused until a client has written
// new values, which clears it; a write without a flag leaves it.
TEST(HostBlocks, ClientWriteClearsTheFlagForTheNextFetch) {
  auto blocks = open_blocks("D30");
  Words out(2);
  ASSERT_TRUE(done(blocks->controller_fetch('D', 30, 0, out, 9, 7, kNow)));
  EXPECT_TRUE(blocks->flag_set(9, 7));
  EXPECT_TRUE(refused(blocks->controller_fetch('D', 30, 0, out, 9, 7, kNow), 0x32));

  ASSERT_TRUE(done(blocks->client_write('D', 30, 0, Words{1, 2}, kNoFlagByte, kNoFlagBit)));
  EXPECT_TRUE(blocks->flag_set(9, 7));
  EXPECT_TRUE(refused(blocks->controller_fetch('D', 30, 0, out, 9, 7, kNow), 0x32));

  ASSERT_TRUE(done(blocks->client_write('D', 30, 0, Words{3, 4}, 9, 7)));
  EXPECT_FALSE(blocks->flag_set(9, 7));
  ASSERT_TRUE(done(blocks->controller_fetch('D', 30, 0, out, 9, 7, kNow)));
  EXPECT_EQ(out, (Words{3, 4}));
  // A write naming a flag that is clear stores its words all the same.
  ASSERT_TRUE(done(blocks->client_write('D', 30, 0, Words{5, 6}, 9, 6)));
  EXPECT_FALSE(blocks->flag_set(9, 6));
}

TEST(HostBlocks, CountsTelegramsByBlock) {
  auto blocks = open_blocks("D2,D3");
  const HostBlocks::WallTime later = kNow + std::chrono::milliseconds(1500);
  Words out(4);
  blocks->controller_send('D', 3, 0, pattern(4, 1), 1, 1, kNow);
  blocks->controller_send('D', 3, 0, pattern(4, 1), 1, 1, kNow);                        // 0x32
  blocks->controller_send('D', 3, 2046, pattern(4, 1), kNoFlagByte, kNoFlagBit, kNow);  // 0x0A
  blocks->controller_fetch('D', 3, 0, out, kNoFlagByte, kNoFlagBit, later);
  blocks->controller_fetch('Z', 3, 0, out, kNoFlagByte, kNoFlagBit, later);  // 0x0C
  blocks->client_fetch('D', 3, 0, out, 1, 1);
  blocks->client_write('D', 3, 0, pattern(4, 2), kNoFlagByte, kNoFlagBit);

  const auto view = blocks->status();
  ASSERT_EQ(view.blocks.size(), 2u);
  const auto& untouched = view.blocks[0];
  EXPECT_EQ(untouched.id, (HostBlockId{'D', 2}));
  EXPECT_EQ(untouched.sends + untouched.fetches + untouched.client_writes, 0u);
  EXPECT_EQ(untouched.last_telegram, HostBlocks::WallTime{});
  const auto& c = view.blocks[1];
  EXPECT_EQ(c.sends, 1u);
  EXPECT_EQ(c.fetches, 1u);
  EXPECT_EQ(c.refused_flag_set, 1u);
  EXPECT_EQ(c.refused_past_end, 1u);
  EXPECT_EQ(c.flags_set, 1u);
  EXPECT_EQ(c.flags_cleared, 1u);
  EXPECT_EQ(c.client_fetches, 1u);
  EXPECT_EQ(c.client_writes, 1u);
  EXPECT_EQ(c.store_failures, 0u);
  EXPECT_EQ(c.last_telegram, later);
  EXPECT_EQ(view.refused_request, 1u);
  EXPECT_EQ(view.flags_set_now, 0);
}

// ---- the durable store -----------------------------------------------------

// An independent CRC-32 (bit by bit), to make files the store would accept.
std::uint32_t crc32(const std::string& data) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (const char ch : data) {
    c ^= static_cast<unsigned char>(ch);
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}

void reseal(std::string* file) {
  const std::uint32_t crc = crc32(file->substr(0, file->size() - 4));
  for (int i = 0; i < 4; ++i) (*file)[file->size() - 4 + i] = static_cast<char>(crc >> (8 * i));
}

class HostStoreTest : public ::testing::Test {
 protected:
  std::string path() const { return dir_.file("host.store"); }

  // DB 10 and DX 10 with words and flags of both sides.
  std::unique_ptr<HostBlocks> filled() {
    auto blocks = open_blocks("D10,X10", path());
    EXPECT_TRUE(done(blocks->controller_send('D', 10, 0, pattern(130, 1), 4, 0, kNow)));
    EXPECT_TRUE(
        done(blocks->client_write('X', 10, 1918, pattern(130, 2), kNoFlagByte, kNoFlagBit)));
    Words out(1);
    EXPECT_TRUE(done(blocks->controller_fetch('X', 10, 0, out, 254, 7, kNow)));
    return blocks;
  }

  // What open() says about the file at path(), which must refuse it.
  std::string refusal(const std::string& list = "D10,X10") {
    std::string error;
    EXPECT_FALSE(HostBlocks::open(list, path(), &error));
    return error;
  }

  rk512::test::TempDir dir_;
};

TEST_F(HostStoreTest, ReloadsWhatWasStored) {
  HostOpenNote note;
  {
    auto empty = open_blocks("D10,X10", path(), &note);
    EXPECT_FALSE(note.store_found);
    EXPECT_FALSE(std::filesystem::exists(path())) << "created by the first store";
  }
  const HostImage stored = filled()->image();
  EXPECT_EQ(std::filesystem::file_size(path()), rk512::server::host_store_size(2));
  EXPECT_EQ(std::filesystem::status(path()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  auto reloaded = open_blocks("D10,X10", path(), &note);
  ASSERT_TRUE(reloaded);
  EXPECT_TRUE(note.store_found);
  EXPECT_TRUE(note.not_in_store.empty());
  const HostImage image = reloaded->image();
  EXPECT_EQ(image.blocks, stored.blocks);
  EXPECT_EQ(image.words, stored.words);
  EXPECT_EQ(image.flags, stored.flags);
  // The flags hold across the restart: the set one still refuses.
  EXPECT_TRUE(refused(reloaded->controller_send('D', 10, 0, pattern(1, 3), 4, 0, kNow), 0x32));
  Words out(130);
  ASSERT_TRUE(done(reloaded->client_fetch('D', 10, 0, out, 4, 0)));
  EXPECT_EQ(out, pattern(130, 1));

  // A block added to the list starts at zero, the others keep their words.
  auto grown = open_blocks("D10,X10,X11", path(), &note);
  ASSERT_TRUE(grown);
  EXPECT_EQ(note.not_in_store, (std::vector<HostBlockId>{{'X', 11}}));
  EXPECT_EQ(grown->image().words[0], stored.words[0]);
  EXPECT_EQ(grown->image().words[2], rk512::server::HostWords{});
}

// Whatever is wrong with the file, it is refused whole, named, and left as
// it is for the operator to look at.
TEST_F(HostStoreTest, RefusesDamagedAndForeignFiles) {
  filled();
  const std::string good = rk512::test::read_file(path());
  struct Row {
    const char* name;
    std::string (*change)(std::string);
    const char* reason;
  };
  const Row rows[] = {
      {"empty", [](std::string) { return std::string(); }, "truncated"},
      {"header only", [](std::string f) { return f.substr(0, 24); }, "truncated"},
      {"last byte cut", [](std::string f) { return f.substr(0, f.size() - 1); }, "truncated"},
      {"one byte more", [](std::string f) { return f + '\0'; }, "too long"},
      {"a bit of a word flipped",
       [](std::string f) {
         f[f.size() - 100] = static_cast<char>(f[f.size() - 100] ^ 0x10);
         return f;
       },
       "checksum"},
      {"a flag flipped",
       [](std::string f) {
         f[24 + 8 + 4] = static_cast<char>(f[24 + 8 + 4] ^ 0x01);
         return f;
       },
       "checksum"},
      {"the checksum flipped",
       [](std::string f) {
         f.back() = static_cast<char>(f.back() ^ 0x80);
         return f;
       },
       "checksum"},
      {"other magic",
       [](std::string f) {
         f[0] = 'Q';
         reseal(&f);
         return f;
       },
       "not a host store"},
      {"version 2",
       [](std::string f) {
         f[8] = 2;
         reseal(&f);
         return f;
       },
       "version 2"},
      {"block count up by one",
       [](std::string f) {
         f[12] = 3;
         reseal(&f);
         return f;
       },
       "truncated"},
      {"block list out of order",
       [](std::string f) {
         std::swap(f[24], f[28]);  // X10 before D10
         reseal(&f);
         return f;
       },
       "block list"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string bad = row.change(good);
    rk512::test::write_file(path(), bad);
    const std::string error = refusal();
    EXPECT_NE(error.find(path()), std::string::npos) << error;
    EXPECT_NE(error.find(row.reason), std::string::npos) << error;
    EXPECT_EQ(rk512::test::read_file(path()), bad);
  }
  // A good file with a block that is no longer configured: refused too.
  rk512::test::write_file(path(), good);
  const std::string error = refusal("D10");
  EXPECT_NE(error.find("DX 10"), std::string::npos) << error;
  EXPECT_TRUE(open_blocks("D10,X10", path()));
}

TEST_F(HostStoreTest, RefusesALinkAndWhatIsNoFile) {
  filled();
  const std::string target = dir_.file("elsewhere");
  ASSERT_EQ(rename(path().c_str(), target.c_str()), 0);
  ASSERT_EQ(symlink(target.c_str(), path().c_str()), 0);
  EXPECT_NE(refusal().find("symbolic link"), std::string::npos);
  ASSERT_EQ(unlink(path().c_str()), 0);
  ASSERT_EQ(mkdir(path().c_str(), 0700), 0);
  EXPECT_NE(refusal().find("not a regular file"), std::string::npos);

  std::string error;
  EXPECT_FALSE(HostBlocks::open("D10", dir_.file("no/such/dir/host.store"), &error));
  EXPECT_NE(error.find("cannot create"), std::string::npos) << error;
}

// A crash in the middle of a store leaves a temporary file beside the old
// one, whole or in part: the old state still loads.
TEST_F(HostStoreTest, AnUnfinishedStoreLeavesTheOldState) {
  const HostImage stored = filled()->image();
  const std::string good = rk512::test::read_file(path());
  rk512::test::write_file(path() + ".a1b2c3", good.substr(0, good.size() / 2));
  rk512::test::write_file(path() + ".d4e5f6", std::string());
  auto blocks = open_blocks("D10,X10", path());
  ASSERT_TRUE(blocks);
  EXPECT_EQ(blocks->image().words, stored.words);
  EXPECT_EQ(blocks->image().flags, stored.flags);
}

// A store that fails undoes its change: the caller is not told done, memory
// and file keep the old state, and the same change later goes through.
TEST_F(HostStoreTest, AFailedStoreUndoesTheChange) {
  auto blocks = filled();
  const HostImage before = blocks->image();
  const std::string file = rk512::test::read_file(path());
  // A directory in the file's place (with something in it) stops the rename.
  ASSERT_EQ(unlink(path().c_str()), 0);
  ASSERT_EQ(mkdir(path().c_str(), 0700), 0);
  rk512::test::write_file(path() + "/keep", "x");

  const auto failed = [](const HostResult& r) {
    return r.outcome == HostOutcome::kStoreFailed && r.error == 0x0A;
  };
  Words out(130, 0xBEEF);
  EXPECT_TRUE(failed(blocks->controller_send('D', 10, 0, pattern(130, 7), 5, 5, kNow)));
  EXPECT_TRUE(failed(blocks->controller_fetch('D', 10, 0, out, 5, 6, kNow)));
  EXPECT_EQ(out, Words(130, 0xBEEF));
  EXPECT_TRUE(failed(blocks->client_fetch('D', 10, 0, out, 4, 0)));
  EXPECT_TRUE(failed(blocks->client_write('X', 10, 0, pattern(9, 7), 254, 7)));
  const HostImage after = blocks->image();
  EXPECT_EQ(after.words, before.words);
  EXPECT_EQ(after.flags, before.flags);
  EXPECT_NE(blocks->last_store_error().find(path()), std::string::npos)
      << blocks->last_store_error();
  EXPECT_EQ(blocks->status().blocks[0].store_failures, 3u);
  EXPECT_EQ(blocks->status().blocks[0].sends, 1u) << "only the one of filled()";
  // Nothing stays behind beside it.
  int beside = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
    beside += entry.path().filename() != "host.store";
  EXPECT_EQ(beside, 0);

  std::filesystem::remove_all(path());
  rk512::test::write_file(path(), file);
  ASSERT_TRUE(done(blocks->client_write('X', 10, 0, pattern(9, 7), 254, 7)));
  EXPECT_FALSE(blocks->flag_set(254, 7));
  auto reloaded = open_blocks("D10,X10", path());
  EXPECT_EQ(reloaded->image().words, blocks->image().words);
}

// A child stores in a loop and reports each acknowledged write on a pipe;
// killed at random moments, it leaves a file that loads to the last
// acknowledged state or the one in flight, every block whole.
TEST_F(HostStoreTest, SurvivesKillsInTheMiddleOfStores) {
  constexpr int kBlocks = 16;  // 64 KiB a store: kills fall inside writes too
  const std::string list = "D2-17";
  // After write k, block b holds the value of the last write j <= k with
  // j % kBlocks == b, all its words alike.
  const auto expected = [&](std::uint32_t k) {
    std::vector<std::uint16_t> values(kBlocks, 0);
    for (std::uint32_t j = 1; j <= k; ++j) values[j % kBlocks] = static_cast<std::uint16_t>(j);
    return values;
  };
  std::mt19937 random(12345);
  std::uint32_t last_ack = 0;  // carried over: each child goes on from the file
  int rounds = 0, in_flight = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (std::chrono::steady_clock::now() < end) {
    ++rounds;
    int pipe_fd[2];
    ASSERT_EQ(pipe(pipe_fd), 0);
    rk512::test::Children children;
    const std::uint32_t start = last_ack;
    const pid_t child = children.start([&] {
      close(pipe_fd[0]);
      std::string error;
      auto blocks = HostBlocks::open(list, path(), &error);
      if (!blocks) return 2;
      for (std::uint32_t k = start + 1;; ++k) {
        const Words words(2048, static_cast<std::uint16_t>(k));
        if (!blocks
                 ->client_write('D', static_cast<std::uint16_t>(2 + k % kBlocks), 0, words,
                                kNoFlagByte, kNoFlagBit)
                 .done())
          return 3;
        if (write(pipe_fd[1], &k, sizeof k) != sizeof k) return 4;
      }
    });
    close(pipe_fd[1]);
    rk512::test::sleep_ms(static_cast<int>(random() % 40 + 2));
    kill(child, SIGKILL);
    // What it acknowledged before it died.
    std::uint32_t k = 0;
    while (read(pipe_fd[0], &k, sizeof k) == sizeof k) last_ack = std::max(last_ack, k);
    close(pipe_fd[0]);
    const int status = children.wait(child, 10000);
    ASSERT_EQ(status, 128 + SIGKILL) << "the child ended on its own, status " << status;

    std::string error;
    auto blocks = HostBlocks::open(list, path(), &error);
    ASSERT_TRUE(blocks) << "round " << rounds << ": " << error;
    const HostImage image = blocks->image();
    std::vector<std::uint16_t> values(kBlocks);
    for (int b = 0; b < kBlocks; ++b) {
      const auto& words = image.words[static_cast<std::size_t>(b)];
      const std::uint16_t first = words[0];
      ASSERT_TRUE(std::all_of(words.begin(), words.end(), [&](auto w) { return w == first; }))
          << "round " << rounds << ": DB " << b + 2 << " mixed";
      values[static_cast<std::size_t>(b)] = first;
    }
    if (values == expected(last_ack + 1)) {
      ++in_flight;  // the store was done, its acknowledgement not yet out
      ++last_ack;
    } else {
      ASSERT_EQ(values, expected(last_ack)) << "round " << rounds << ", acknowledged " << last_ack;
    }
  }
  std::printf("%d kills, %u writes acknowledged, %d found stored but not yet acknowledged\n",
              rounds, last_ack, in_flight);
  EXPECT_GT(last_ack, 0u);
}

}  // namespace

namespace {

// What the killed child tells its parent, in memory both share: written
// before and after each call, so that a kill inside a call is known.
struct StreamRecord {
  std::atomic<std::int32_t> acked{-1};  // the last sequence number the controller saw acknowledged
  std::atomic<std::int32_t> sending{-1};  // a SEND under way
  std::atomic<std::int32_t> taking{0};    // a client fetch under way
  std::atomic<std::int32_t> count{0};     // sets taken
  std::atomic<std::int32_t> torn{0};
  std::int32_t taken[100000];
};
static_assert(std::atomic<std::int32_t>::is_always_lock_free);

constexpr int kSetWords = 130;  // three telegrams on the line

// Word 0 the sequence number, the last word the sum of the others.
Words stream_set(std::int32_t seq) {
  Words words(kSetWords);
  std::uint16_t sum = 0;
  for (int i = 0; i < kSetWords - 1; ++i) {
    words[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(i == 0 ? seq : seq * 7 + i);
    sum = static_cast<std::uint16_t>(sum + words[static_cast<std::size_t>(i)]);
  }
  words.back() = sum;
  return words;
}

bool whole(const Words& words) {
  std::uint16_t sum = 0;
  for (int i = 0; i < kSetWords - 1; ++i)
    sum = static_cast<std::uint16_t>(sum + words[static_cast<std::size_t>(i)]);
  return sum == words.back() && words[1] == static_cast<std::uint16_t>(words[0] * 7 + 1);
}

}  // namespace

// The controller's flagged SEND stream and a client taking each set, killed
// at random moments and started again on the store: every sequence number
// the controller saw acknowledged is in the block or was taken, none is
// taken twice (but one the controller sent again because its
// acknowledgement was lost in a kill), none is torn.
TEST_F(HostStoreTest, AFlaggedStreamLosesNothingAcknowledgedAcrossKills) {
  void* shared = mmap(nullptr, sizeof(StreamRecord), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  auto* record = new (shared) StreamRecord;
  std::mt19937 random(4711);
  std::vector<std::int32_t> resent;  // SENDs a kill cut off before the controller saw the answer
  int lost_in_take = 0;              // taken, the flag cleared, but the kill came before the copy
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  int rounds = 0;
  while (std::chrono::steady_clock::now() < end) {
    ++rounds;
    rk512::test::Children children;
    const pid_t child = children.start([&] {
      std::string error;
      auto blocks = HostBlocks::open("D20", path(), &error);
      if (!blocks) return 2;
      std::uint32_t seed = static_cast<std::uint32_t>(getpid());
      for (std::int32_t seq = record->acked.load() + 1;;) {
        seed = seed * 1103515245u + 12345u;
        if ((seed >> 16) % 2 == 0) {
          record->sending.store(seq);
          const HostResult r = blocks->controller_send('D', 20, 0, stream_set(seq), 4, 1, kNow);
          if (r.done()) record->acked.store(seq++);
          record->sending.store(-1);
        } else {
          Words words(kSetWords);
          record->taking.store(1);
          if (blocks->client_fetch('D', 20, 0, words, 4, 1).done()) {
            if (!whole(words)) record->torn.fetch_add(1);
            record->taken[record->count.load()] = words[0];
            record->count.fetch_add(1);
          }
          record->taking.store(0);
        }
        if (record->count.load() >= 99000) return 0;
      }
    });
    rk512::test::sleep_ms(static_cast<int>(random() % 30 + 2));
    kill(child, SIGKILL);
    const int status = children.wait(child, 10000);
    ASSERT_EQ(status, 128 + SIGKILL) << "the child ended on its own, status " << status;
    auto blocks = open_blocks("D20", path());
    ASSERT_TRUE(blocks) << "round " << rounds;
    if (record->sending.load() >= 0) resent.push_back(record->sending.exchange(-1));
    if (record->taking.exchange(0) == 1 && !blocks->flag_set(4, 1)) {
      // The kill fell between the flag's clearing and the note of the
      // take: the set in the block is the one taken.
      const HostImage image = blocks->image();
      const Words words(image.words[0].begin(), image.words[0].begin() + kSetWords);
      const std::int32_t last =
          record->count.load() > 0 ? record->taken[record->count.load() - 1] : -1;
      if (words[0] != last && record->acked.load() >= 0) {
        record->taken[record->count.load()] = words[0];
        record->count.fetch_add(1);
        ++lost_in_take;
      }
    }
  }
  // What is left in the block goes to the client last.
  auto blocks = open_blocks("D20", path());
  Words words(kSetWords);
  if (blocks->client_fetch('D', 20, 0, words, 4, 1).done()) {
    EXPECT_TRUE(whole(words));
    record->taken[record->count.load()] = words[0];
    record->count.fetch_add(1);
  }
  EXPECT_EQ(record->torn.load(), 0);
  std::vector<int> times(static_cast<std::size_t>(record->acked.load() + 2), 0);
  for (int i = 0; i < record->count.load(); ++i) {
    const std::int32_t seq = record->taken[i];
    ASSERT_LT(seq, static_cast<std::int32_t>(times.size()));
    ++times[static_cast<std::size_t>(seq)];
  }
  for (std::int32_t seq = 0; seq <= record->acked.load(); ++seq) {
    const int allowed = std::count(resent.begin(), resent.end(), seq) + 1;
    EXPECT_GE(times[static_cast<std::size_t>(seq)], 1) << "acknowledged " << seq << " lost";
    EXPECT_LE(times[static_cast<std::size_t>(seq)], allowed) << seq << " taken twice";
  }
  std::printf(
      "%d kills, %d sets acknowledged, %zu SENDs cut off, %d takes cut off before their note\n",
      rounds, record->acked.load() + 1, resent.size(), lost_in_take);
  EXPECT_GT(record->acked.load(), 0);
  munmap(shared, sizeof(StreamRecord));
}
