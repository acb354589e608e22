// The RK512 job sequence against a scripted partner: how jobs split into
// continuation telegrams, FETCH replies of full telegrams only, the status
// bytes of every ending, the responder's answers, and reactions that belong
// to no job.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "line_status.h"
#include "line_test_support.h"
#include "rk512_job.h"
#include "rk512_telegram.h"

namespace {

using rk512::line::JobOptions;
using rk512::line::JobRequest;
using rk512::line::LineCause;
using rk512::line::parse_telegram;
using rk512::line::Rk512Job;
using rk512::line::Rk512Responder;
using rk512::line::Routing;
using rk512::test::Bytes;
using rk512::test::hex;
using Phase = Rk512Job::Phase;

// A read request for dwanz words, by default from DB 10, DW 0. Fields not set here keep the
// defaults of JobRequest, and the tests expect the last two header bytes to be FF FF with them.
JobRequest fetch(std::int32_t dwanz, char area = 'D', std::uint16_t dbnr = 10,
                 std::int32_t dwnr = 0) {
  JobRequest r;
  r.kind = rk512::JobKind::kFetch;
  r.address.dwtyp = area;
  r.address.dbnr = dbnr;
  r.address.dwnr = dwnr;
  r.address.dwanz = dwanz;
  return r;
}

// Same address as fetch(), plus as many words as dwanz says, which a write job needs to be
// accepted. Word i is 0x0100 + i, so no two words of a job are equal and a lost, repeated or
// swapped one shows up. The largest job ends at 0x0100 + 2047 = 0x08FF, well within 16 bits.
JobRequest send(std::int32_t dwanz, char area = 'D', std::uint16_t dbnr = 10,
                std::int32_t dwnr = 0) {
  JobRequest r = fetch(dwanz, area, dbnr, dwnr);
  r.kind = rk512::JobKind::kWrite;
  for (std::int32_t i = 0; i < dwanz; ++i)
    r.words.push_back(static_cast<std::uint16_t>(0x0100 + i));
  return r;
}

// Bytes of words first .. first+n-1 of the pattern above, high byte first,
// written out by hand here rather than by the codec.
Bytes pattern_bytes(std::size_t first, std::size_t n) {
  Bytes b;
  for (std::size_t i = first; i < first + n; ++i) {
    // Word 64, for example, is 0x0140 and gives the bytes 01 40. Dividing by 256 keeps this
    // independent of the byte order of the machine.
    const unsigned w = 0x0100 + static_cast<unsigned>(i);
    b.push_back(static_cast<std::uint8_t>(w / 256));
    b.push_back(static_cast<std::uint8_t>(w % 256));
  }
  return b;
}

// Sends every telegram, delivers it, and answers it with the next reply.
// Returns the telegrams the partner got.
std::vector<Bytes> run(Rk512Job& job, const std::vector<Bytes>& replies) {
  // Drives the job through its cycle: take_telegram() moves it from kSend to kSending,
  // on_delivered() to kAwaitReaction, and on_reaction() either back to kSend for the next telegram
  // or to kDone. The loop ends early if the job is done before the replies run out, so callers
  // compare the number of telegrams sent. If the replies run out first, the job is left in kSend
  // and the caller's check for kDone fails.
  std::vector<Bytes> sent;
  for (const Bytes& reply : replies) {
    if (job.phase() != Phase::kSend) break;
    sent.push_back(job.take_telegram());
    EXPECT_EQ(job.phase(), Phase::kSending);
    job.on_delivered();
    EXPECT_EQ(job.phase(), Phase::kAwaitReaction);
    job.on_reaction(parse_telegram(reply));
  }
  return sent;
}

// The left side is taken by value and extended as a copy, so the caller's bytes stay as they were.
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A job's data is cut into telegrams of at most max_data_bytes. 65 words are 130 bytes and go as
// 128 + 2. A limit of 5 is taken as 4, since a word may not be split, so 3 words go as 4 + 2.
TEST(Rk512Job, SendSplitsIntoContinuations) {
  struct Row {
    const char* name;
    std::int32_t dwanz;
    std::size_t max_data_bytes;
    std::vector<std::size_t> data_bytes;  // per telegram
    // Ten bytes: 00 00, the command and area letters, one byte each for DB and DW, the word count
    // high byte first, and FF FF. The count is that of the whole job, not of this telegram: 130
    // words give 00 82 though only 64 go in the first one.
    Bytes first_header;
  };
  // clang-format off
  const Row rows[] = {
      {"64 words", 64, 128, {128}, {0x00, 0x00, 0x41, 0x44, 0x0A, 0x00, 0x00, 0x40, 0xFF, 0xFF}},
      {"65 words", 65, 128, {128, 2}, {0x00, 0x00, 0x41, 0x44, 0x0A, 0x00, 0x00, 0x41, 0xFF, 0xFF}},
      {"130 words", 130, 128, {128, 128, 4}, {0x00, 0x00, 0x41, 0x44, 0x0A, 0x00, 0x00, 0x82, 0xFF, 0xFF}},
      {"1 word", 1, 128, {2}, {0x00, 0x00, 0x41, 0x44, 0x0A, 0x00, 0x00, 0x01, 0xFF, 0xFF}},
      {"65 words, 64 bytes each", 65, 64, {64, 64, 2},
       {0x00, 0x00, 0x41, 0x44, 0x0A, 0x00, 0x00, 0x41, 0xFF, 0xFF}},
      {"3 words, 2 bytes each", 3, 2, {2, 2, 2}, {0x00, 0x00, 0x41, 0x44, 0x0A, 0x00, 0x00, 0x03, 0xFF, 0xFF}},
      {"odd size taken down to even", 3, 5, {4, 2}, {0x00, 0x00, 0x41, 0x44, 0x0A, 0x00, 0x00, 0x03, 0xFF, 0xFF}},
      {"above 128 taken as 128", 65, 1000, {128, 2},
       {0x00, 0x00, 0x41, 0x44, 0x0A, 0x00, 0x00, 0x41, 0xFF, 0xFF}},
  };
  // clang-format on
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    JobOptions options;
    options.max_data_bytes = row.max_data_bytes;
    Rk512Job job(send(row.dwanz), options);
    // The reactions must fit the telegrams they answer: one to a continuation starts with FF, the
    // one to the first telegram with 00. The wrong kind would end the job as out of order.
    std::vector<Bytes> replies(row.data_bytes.size(), Bytes{0xFF, 0x00, 0x00, 0x00});
    replies[0] = {0x00, 0x00, 0x00, 0x00};
    const auto sent = run(job, replies);
    // The loop below indexes row.data_bytes by telegram, so a wrong number of telegrams has to
    // stop the test here.
    ASSERT_EQ(sent.size(), row.data_bytes.size());
    // Index of the next word over the whole job. It is carried from one telegram to the next,
    // which proves that a continuation goes on exactly where the last one stopped.
    std::size_t word = 0;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      SCOPED_TRACE("telegram " + std::to_string(i));
      // A continuation has a header of four bytes only, FF 00 and the two letters. It repeats
      // neither address nor count.
      const Bytes header = i == 0 ? row.first_header : Bytes{0xFF, 0x00, 0x41, 0x44};
      EXPECT_EQ(hex(sent[i]), hex(cat(header, pattern_bytes(word, row.data_bytes[i] / 2))));
      word += row.data_bytes[i] / 2;
    }
    EXPECT_EQ(job.phase(), Phase::kDone);
    EXPECT_TRUE(job.outcome().ok());
  }
}

TEST(Rk512Job, TwoThousandWordsInThirtyTwoTelegrams) {
  {
    // The largest job: 2048 words are 4096 bytes, which is 32 telegrams of 128 with nothing left
    // over. In the header, 200 is C8 and 2048 is 08 00.
    Rk512Job job(send(2048, 'X', 200, 0));
    std::vector<Bytes> replies(32, Bytes{0xFF, 0x00, 0x00, 0x00});
    replies[0] = {0x00, 0x00, 0x00, 0x00};
    const auto sent = run(job, replies);
    ASSERT_EQ(sent.size(), 32u);
    EXPECT_EQ(hex(Bytes(sent[0].begin(), sent[0].begin() + 10)), "00 00 41 58 C8 00 08 00 FF FF");
    for (std::size_t i = 1; i < 32; ++i) {
      EXPECT_EQ(hex(Bytes(sent[i].begin(), sent[i].begin() + 4)), "FF 00 41 58");
      EXPECT_EQ(sent[i].size(), 4u + 128u);
    }
    // The last word of the pattern is 0x0100 + 0x07FF = 0x08FF, so no word was lost on the way
    // through 32 telegrams.
    EXPECT_EQ(hex(Bytes(sent[31].end() - 2, sent[31].end())), "08 FF");  // word 2047
    EXPECT_TRUE(job.outcome().ok());
  }
  {
    // In a FETCH the data travel in the reactions, so the commands are headers alone: ten bytes
    // for the first and four for each continuation.
    Rk512Job job(fetch(2048, 'D', 200, 0));
    std::vector<Bytes> replies(32, cat({0xFF, 0x00, 0x00, 0x00}, Bytes(128, 0x5A)));
    replies[0] = cat({0x00, 0x00, 0x00, 0x00}, Bytes(128, 0x5A));
    const auto sent = run(job, replies);
    ASSERT_EQ(sent.size(), 32u);
    EXPECT_EQ(hex(sent[0]), "00 00 45 44 C8 00 08 00 FF FF");
    for (std::size_t i = 1; i < 32; ++i) EXPECT_EQ(hex(sent[i]), "FF 00 45 44");
    ASSERT_TRUE(job.outcome().ok());
    EXPECT_EQ(job.outcome().words, std::vector<std::uint16_t>(2048, 0x5A5A));
  }
}

// Every FETCH reply carries 128 data bytes, the last one what is left; our
// MAXTRANS limits what we send, never the replies.
TEST(Rk512Job, FetchRepliesCarryFullTelegrams) {
  struct Row {
    const char* name;
    JobRequest request;
    std::size_t max_data_bytes;
    std::vector<Bytes> replies;
    Bytes first, continuation;
    std::vector<std::uint16_t> words;
  };
  // The replies below are made by pattern_bytes(), which follows the same pattern as send(), so
  // the words of a write job serve as the expected result of the read.
  const std::vector<std::uint16_t> pattern65 = send(65).words;
  // clang-format off
  const Row rows[] = {
      {"3 words in one reply", fetch(3, 'D', 10, 0), 128,
       {{0x00, 0x00, 0x00, 0x00, 0x12, 0x34, 0x00, 0x10, 0x10, 0x10}},
       {0x00, 0x00, 0x45, 0x44, 0x0A, 0x00, 0x00, 0x03, 0xFF, 0xFF}, {}, {0x1234, 0x0010, 0x1010}},
      {"65 words as 128 + 2 bytes", fetch(65, 'X', 16, 16), 128,
       {cat({0x00, 0x00, 0x00, 0x00}, pattern_bytes(0, 64)), cat({0xFF, 0x00, 0x00, 0x00}, pattern_bytes(64, 1))},
       {0x00, 0x00, 0x45, 0x58, 0x10, 0x10, 0x00, 0x41, 0xFF, 0xFF}, {0xFF, 0x00, 0x45, 0x58}, pattern65},
      {"MAXTRANS 4 leaves the replies at 128 bytes", fetch(65, 'D', 1, 255), 4,
       {cat({0x00, 0x00, 0x00, 0x00}, pattern_bytes(0, 64)), cat({0xFF, 0x00, 0x00, 0x00}, pattern_bytes(64, 1))},
       {0x00, 0x00, 0x45, 0x44, 0x01, 0xFF, 0x00, 0x41, 0xFF, 0xFF}, {0xFF, 0x00, 0x45, 0x44}, pattern65},
  };
  // clang-format on
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    JobOptions options;
    options.max_data_bytes = row.max_data_bytes;
    Rk512Job job(row.request, options);
    const auto sent = run(job, row.replies);
    ASSERT_EQ(sent.size(), row.replies.size());
    EXPECT_EQ(hex(sent[0]), hex(row.first));
    // Does not run for a row with one reply, which is why that row can leave its continuation
    // empty.
    for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_EQ(hex(sent[i]), hex(row.continuation));
    ASSERT_EQ(job.phase(), Phase::kDone);
    EXPECT_TRUE(job.outcome().ok());
    EXPECT_EQ(job.outcome().words, row.words);
  }

  // 130 words as 128 + 128 + 4 bytes.
  Rk512Job job(fetch(130));
  // 130 words are 260 bytes. Each reply is filled with its own value so that the words on both
  // sides of a border tell where they came from: 63 is the last of the first reply, 64 the first
  // of the second, and 129 the last of all.
  const auto sent = run(job, {cat({0x00, 0x00, 0x00, 0x00}, Bytes(128, 0x01)),
                              cat({0xFF, 0x00, 0x00, 0x00}, Bytes(128, 0x02)),
                              {0xFF, 0x00, 0x00, 0x00, 0x03, 0x03, 0x03, 0x03}});
  EXPECT_EQ(sent.size(), 3u);
  ASSERT_TRUE(job.outcome().ok());
  ASSERT_EQ(job.outcome().words.size(), 130u);
  EXPECT_EQ(job.outcome().words[63], 0x0101);
  EXPECT_EQ(job.outcome().words[64], 0x0202);
  EXPECT_EQ(job.outcome().words[129], 0x0303);
}

// The partner's error number goes into stat512 with stat3964 0; a reaction
// that does not fit the job is a line status of its own.
TEST(Rk512Job, EveryEndingAsStatusBytes) {
  // Each row plays its replies until the job ends. An error number from the partner ends it at
  // once, also in the middle of a job. Reactions of the wrong size give 14, and those of the wrong
  // kind, first against continuation, give 15.
  struct Row {
    const char* name;
    JobRequest request;
    std::vector<Bytes> replies;
    // The size checks look at the single reply as well as at the total. For 65 words, 130 bytes
    // are exactly what was asked and still wrong, because a reply holds at most 128. For 200
    // words, 136 are left after the first reply, so a second of 130 bytes is within the total but
    // again too long. For 130 words, 66 are left, so the second reply has to be a full 128 bytes.
    std::uint8_t stat3964, stat512;
    LineCause cause;
  };
  // clang-format off
  const Row rows[] = {
      {"SEND: no such block", send(4), {{0x00, 0x00, 0x00, 0x14}}, 0, 0x14, LineCause::kNone},
      {"SEND: CPU in STOP", send(4), {{0x00, 0x00, 0x00, 0x2A}}, 0, 0x2A, LineCause::kNone},
      {"SEND: locked by flag", send(4), {{0x00, 0x00, 0x00, 0x32}}, 0, 0x32, LineCause::kNone},
      {"FETCH: no such block, no data", fetch(4), {{0x00, 0x00, 0x00, 0x14}}, 0, 0x14, LineCause::kNone},
      {"FETCH: wrong length", fetch(4), {{0x00, 0x00, 0x00, 0x34}}, 0, 0x34, LineCause::kNone},
      {"SEND: error in the continuation's reaction", send(65),
       {{0x00, 0x00, 0x00, 0x00}, {0xFF, 0x00, 0x00, 0x36}}, 0, 0x36, LineCause::kNone},
      {"FETCH: error in the continuation's reaction", fetch(65),
       {cat({0x00, 0x00, 0x00, 0x00}, Bytes(128, 0)), {0xFF, 0x00, 0x00, 0x0A}}, 0, 0x0A, LineCause::kNone},
      {"reaction of 3 bytes", send(4), {{0x00, 0x00, 0x00}}, 14, 0, LineCause::kMalformedReaction},
      {"FETCH reply with half a word", fetch(1), {{0x00, 0x00, 0x00, 0x00, 0x12}}, 14, 0,
       LineCause::kMalformedReaction},
      {"FETCH reply without data", fetch(1), {{0x00, 0x00, 0x00, 0x00}}, 14, 0, LineCause::kMalformedReaction},
      {"FETCH reply with more than asked", fetch(1), {{0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02}},
       14, 0, LineCause::kMalformedReaction},
      {"FETCH reply of 1 of 3 words", fetch(3), {{0x00, 0x00, 0x00, 0x00, 0x00, 0x01}}, 14, 0,
       LineCause::kMalformedReaction},
      {"FETCH first reply short of 128 bytes", fetch(65), {cat({0x00, 0x00, 0x00, 0x00}, Bytes(126, 0))},
       14, 0, LineCause::kMalformedReaction},
      {"FETCH first reply of 130 bytes", fetch(65), {cat({0x00, 0x00, 0x00, 0x00}, Bytes(130, 0))},
       14, 0, LineCause::kMalformedReaction},
      {"FETCH continuation reply short of 128 bytes", fetch(130),
       {cat({0x00, 0x00, 0x00, 0x00}, Bytes(128, 0)), cat({0xFF, 0x00, 0x00, 0x00}, Bytes(2, 0))},
       14, 0, LineCause::kMalformedReaction},
      {"FETCH continuation reply of 130 bytes", fetch(200),
       {cat({0x00, 0x00, 0x00, 0x00}, Bytes(128, 0)), cat({0xFF, 0x00, 0x00, 0x00}, Bytes(130, 0))},
       14, 0, LineCause::kMalformedReaction},
      {"SEND reaction with data", send(1), {{0x00, 0x00, 0x00, 0x00, 0x12, 0x34}}, 14, 0,
       LineCause::kMalformedReaction},
      {"continuation reaction to the first telegram", fetch(1), {{0xFF, 0x00, 0x00, 0x00, 0x00, 0x01}},
       15, 0, LineCause::kReactionOutOfOrder},
      {"first reaction to a continuation", send(65), {{0x00, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x00, 0x00}},
       15, 0, LineCause::kReactionOutOfOrder},
  };
  // clang-format on
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Rk512Job job(row.request);
    run(job, row.replies);
    ASSERT_EQ(job.phase(), Phase::kDone);
    EXPECT_EQ(job.outcome().stat3964, row.stat3964);
    EXPECT_EQ(job.outcome().stat512, row.stat512);
    EXPECT_EQ(job.outcome().cause, row.cause);
    // This also holds where a first FETCH reply was good and the continuation failed: the 64 words
    // already received are not handed out as a partial result.
    EXPECT_TRUE(job.outcome().words.empty());
  }
}

// The endings in which no usable reaction arrives. Each drive function brings a fresh job to the
// phase its event belongs to and then reports the event, as the outcome depends on both.
TEST(Rk512Job, LineFailuresAsStatusBytes) {
  struct Row {
    const char* name;
    std::function<void(Rk512Job&)> drive;
    std::uint8_t stat3964;
  };
  // Leaves the job in kSending, the phase in which a failed transmission is reported.
  const auto sending = [](Rk512Job& job) { job.take_telegram(); };
  // Leaves the job in kAwaitReaction, where receive errors and the timeout count.
  const auto waiting = [](Rk512Job& job) {
    job.take_telegram();
    job.on_delivered();
  };
  // clang-format off
  const Row rows[] = {
      {"no DLE to STX", [&](Rk512Job& j) { sending(j); j.on_send_failed(LineCause::kSetupNoAck); }, 12},
      {"no DLE to the end", [&](Rk512Job& j) { sending(j); j.on_send_failed(LineCause::kEndNoAck); }, 12},
      {"NAK to STX", [&](Rk512Job& j) { sending(j); j.on_send_failed(LineCause::kSetupNak); }, 2},
      {"end NAK'd", [&](Rk512Job& j) { sending(j); j.on_send_failed(LineCause::kEndNak); }, 3},
      {"conflict", [&](Rk512Job& j) { sending(j); j.on_send_failed(LineCause::kConflict); }, 11},
      {"reaction timeout", [&](Rk512Job& j) { waiting(j); j.on_reaction_timeout(); }, 1},
      {"reaction refused for BCC, then timeout",
       [&](Rk512Job& j) {
         waiting(j);
         // A refused block does not end the job, since the partner may repeat it. The job only
         // remembers the cause, and the timeout then reports it: 5 here instead of the plain 1.
         j.on_receive_error(LineCause::kBcc);
         j.on_reaction_timeout();
       },
       5},
      {"the last refusal decides",
       [&](Rk512Job& j) {
         waiting(j);
         j.on_receive_error(LineCause::kBcc);
         // Replaces the BCC error remembered before, so the result is 7 and not 5.
         j.on_receive_error(LineCause::kParity);
         j.on_reaction_timeout();
       },
       7},
      {"a character gap",
       [&](Rk512Job& j) {
         waiting(j);
         // A gap shares the number 1 with the plain timeout, so here the status byte is the same
         // with or without it.
         j.on_receive_error(LineCause::kCharGap);
         j.on_reaction_timeout();
       },
       1},
      {"line lost while sending", [&](Rk512Job& j) { sending(j); j.on_line_lost(); }, 16},
      {"line lost while waiting", [&](Rk512Job& j) { waiting(j); j.on_line_lost(); }, 16},
      {"line lost before anything", [&](Rk512Job& j) { j.on_line_lost(); }, 16},
  };
  // clang-format on
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Rk512Job job(fetch(4));
    row.drive(job);
    ASSERT_EQ(job.phase(), Phase::kDone);
    EXPECT_EQ(job.outcome().stat3964, row.stat3964);
    // The partner reported no error number in these cases, so stat512 stays 0 and the reason lies
    // in stat3964 alone.
    EXPECT_EQ(job.outcome().stat512, 0);
  }
}

// The job checks its request on construction. Limits are tested from both sides where both exist:
// DB 255 and DW 255 fit and 256 does not, as the header has one byte for each, and 2048 words fit
// where 2049 do not.
TEST(Rk512Job, RefusedBeforeAnythingIsSent) {
  struct Row {
    const char* name;
    JobRequest request;
    bool refused;
  };
  // dwanz still says 4 but only three words are left, so the count in the header would not match
  // the data.
  JobRequest short_send = send(4);
  short_send.words.pop_back();
  // The address is fine apart from the CPU number, so the refusal can only come from that.
  JobRequest bad_cpu = fetch(1);
  bad_cpu.address.cpu_nr = 16;
  // clang-format off
  const Row rows[] = {
      {"DB 255 fits", fetch(1, 'D', 255), false},
      {"DB 256", fetch(1, 'D', 256), true},
      {"DX 256 write", send(1, 'X', 256), true},
      {"DB 65535", fetch(1, 'D', 65535), true},
      {"DW 255 fits", fetch(1, 'D', 10, 255), false},
      {"DW 256", fetch(1, 'D', 10, 256), true},
      {"no words", fetch(0), true},
      {"2048 words fit", fetch(2048), false},
      {"2049 words", fetch(2049), true},
      {"area Y", fetch(1, 'Y'), true},
      {"CPU 16", bad_cpu, true},
      {"fewer words than dwanz", short_send, true},
  };
  // clang-format on
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Rk512Job job(row.request);
    if (row.refused) {
      // Already done without any call, so whoever drives a job has to look at the phase before the
      // first take_telegram().
      EXPECT_EQ(job.phase(), Phase::kDone);
      EXPECT_TRUE(job.take_telegram().empty());
      EXPECT_EQ(job.telegrams_sent(), 0);
      EXPECT_EQ(job.outcome().stat3964, 0);
      // A refusal is reported the way a partner's error would be, with the number in stat512 and
      // stat3964 0. That nothing was sent shows in telegrams_sent().
      EXPECT_EQ(job.outcome().stat512, 0x0C);
    } else {
      EXPECT_EQ(job.phase(), Phase::kSend);
      // Only the start is checked for accepted rows; no reaction is played.
      EXPECT_FALSE(job.take_telegram().empty());
    }
  }
}

// Each event counts in its own phase only and otherwise changes nothing. The test walks one job
// through all its phases and offers the wrong events on the way.
TEST(Rk512Job, CallsOutOfPhaseAreIgnored) {
  Rk512Job job(fetch(1));
  job.on_delivered();  // nothing was sent yet
  // A complete and correct reply to this very job. It would finish the job if the job were
  // waiting, so staying in kSend shows that the phase decides and not the content.
  job.on_reaction(parse_telegram(Bytes{0x00, 0x00, 0x00, 0x00, 0x00, 0x01}));
  job.on_reaction_timeout();
  EXPECT_EQ(job.phase(), Phase::kSend);
  job.take_telegram();
  // The job is in kSending now, and an empty result means that there is nothing to send.
  EXPECT_TRUE(job.take_telegram().empty()) << "one telegram at a time";
  job.on_reaction(parse_telegram(Bytes{0x00, 0x00, 0x00, 0x00, 0x00, 0x01}));
  EXPECT_EQ(job.phase(), Phase::kSending) << "a reaction before the delivery is not ours";
  job.on_delivered();
  // A command is not a reaction.
  job.on_reaction(
      parse_telegram(Bytes{0x00, 0x00, 0x45, 0x44, 0x0A, 0x00, 0x00, 0x01, 0xFF, 0xFF}));
  // The partner's command neither finished the job nor failed it as malformed, so the real reply
  // that follows can still be taken.
  EXPECT_EQ(job.phase(), Phase::kAwaitReaction);
  job.on_reaction(parse_telegram(Bytes{0x00, 0x00, 0x00, 0x00, 0x00, 0x01}));
  ASSERT_EQ(job.phase(), Phase::kDone);
  EXPECT_EQ(job.outcome().words, std::vector<std::uint16_t>{0x0001});
  // The line is lost after the result is in. The outcome and its words must not be overwritten by
  // the line status 16.
  job.on_line_lost();
  EXPECT_TRUE(job.outcome().ok()) << "a finished job stays finished";
}

// Slower lines get more time: 10 s up to 300 baud, 7 s at 600, 5 s from 1200 to 19200 and 3 s from
// 38400. Only the listed rates are checked, not those between them.
TEST(Rk512Job, ReactionTimeByBaud) {
  struct Row {
    std::uint32_t baud, ms;
  };
  const Row rows[] = {{110, 10000}, {300, 10000},  {600, 7000},   {1200, 5000},
                      {9600, 5000}, {19200, 5000}, {38400, 3000}, {115200, 3000}};
  for (const Row& row : rows)
    EXPECT_EQ(rk512::line::reaction_time_ms(row.baud), row.ms) << row.baud;
}

// A well-formed command is answered with the number given to the responder, where 0 is taken as
// 0x14. A bad one gets a number for its fault instead: 16 for the command letter, 34 for the
// length, 10 for the header, 36 for a continuation without a start. The answer begins with FF if a
// continuation is answered and with 00 otherwise. A SEND of 65 words has to bring 64 in its first
// telegram, so 128 bytes pass as complete for now while 2 bytes are a wrong length.
TEST(Rk512Responder, AnswersWhatThePartnerStarts) {
  struct Row {
    const char* name;
    std::uint8_t number;
    Bytes block;
    const char* answer;
  };
  // clang-format off
  const Row rows[] = {
      {"SEND to DB", 0x14, {0x00, 0x00, 0x41, 0x44, 0x0A, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0x12, 0x34},
       "00 00 00 14"},
      {"FETCH from DX: no data follow", 0x14, {0x00, 0x00, 0x45, 0x58, 0x0A, 0x00, 0x00, 0x04, 0xFF, 0xFF},
       "00 00 00 14"},
      {"SEND O D", 0x14, {0x00, 0x00, 0x4F, 0x44, 0x0A, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0x12, 0x34},
       "00 00 00 14"},
      {"another number", 0x0A, {0x00, 0x00, 0x45, 0x44, 0x0A, 0x00, 0x00, 0x04, 0xFF, 0xFF}, "00 00 00 0A"},
      {"number 0 is taken as 0x14", 0x00, {0x00, 0x00, 0x45, 0x44, 0x0A, 0x00, 0x00, 0x04, 0xFF, 0xFF},
       "00 00 00 14"},
      {"unknown command letter", 0x14, {0x00, 0x00, 0x5A, 0x44, 0x0A, 0x00, 0x00, 0x04, 0xFF, 0xFF},
       "00 00 00 16"},
      {"short command", 0x14, {0x00, 0x00, 0x45, 0x44, 0x0A}, "00 00 00 34"},
      {"SEND with wrong length", 0x14, {0x00, 0x00, 0x41, 0x44, 0x0A, 0x00, 0x00, 0x01, 0xFF, 0xFF},
       "00 00 00 34"},
      {"SEND of 1 word of 3", 0x14, {0x00, 0x00, 0x41, 0x44, 0x0A, 0x00, 0x00, 0x03, 0xFF, 0xFF, 0x12, 0x34},
       "00 00 00 34"},
      {"SEND of 1 word of 65", 0x14, {0x00, 0x00, 0x41, 0x44, 0x0A, 0x00, 0x00, 0x41, 0xFF, 0xFF, 0x12, 0x34},
       "00 00 00 34"},
      {"SEND of 64 words of 65: continued later", 0x14,
       cat({0x00, 0x00, 0x41, 0x44, 0x0A, 0x00, 0x00, 0x41, 0xFF, 0xFF}, Bytes(128, 0x01)), "00 00 00 14"},
      {"broken header", 0x14, {0x00, 0x07, 0x45, 0x44, 0x0A, 0x00, 0x00, 0x04, 0xFF, 0xFF}, "00 00 00 10"},
      {"continuation without a first telegram", 0x14, {0xFF, 0x00, 0x41, 0x44, 0x12, 0x34}, "FF 00 00 36"},
      {"continuation FETCH without a first telegram", 0x14, {0xFF, 0x00, 0x45, 0x44}, "FF 00 00 36"},
  };
  // clang-format on
  for (const Row& row : rows) {
    // A waiting job must make no difference to a command: it is answered alike in both cases and
    // never passed to the job.
    for (const bool job_waits : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (job_waits ? ", job waiting" : ", no job"));
      // A new responder for each case, so that no answer can depend on a telegram routed before.
      Rk512Responder responder(row.number);
      const Routing r = responder.route(parse_telegram(row.block), job_waits);
      EXPECT_EQ(r.kind, Routing::Kind::kAnswer);
      EXPECT_EQ(hex(r.answer), row.answer);
    }
  }
}

// The list holds good reactions, one with an error number, one with half a word and one of two
// bytes only. Broken ones are routed like the others, because it is the job that judges them and
// ends as malformed.
TEST(Rk512Responder, ReactionsGoToAWaitingJobOrAreDropped) {
  // clang-format off
  const Bytes reactions[] = {{0x00, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x00, 0x14},
                             {0xFF, 0x00, 0x00, 0x00, 0x12, 0x34}, {0x00, 0x00, 0x00, 0x00, 0x12},
                             {0x00, 0x00}};
  for (const Bytes& block : reactions) {
    SCOPED_TRACE(hex(block));
    Rk512Responder responder;
    EXPECT_EQ(responder.route(parse_telegram(block), true).kind, Routing::Kind::kToJob);
    const Routing dropped = responder.route(parse_telegram(block), false);
    EXPECT_EQ(dropped.kind, Routing::Kind::kDrop);
    // Answering a reaction could set both sides answering each other, so a dropped one leaves no
    // bytes to send.
    EXPECT_TRUE(dropped.answer.empty()) << "a reaction is never answered";
  }
}

// The line controller's use of job and responder together: a late reaction
// of a timed-out job, a duplicate, and a command of the partner in the middle
// of our job reach no job.
TEST(Rk512Responder, KeepsTheJobApartFromEverythingElse) {
  Rk512Responder responder;
  const Bytes late_reply = {0x00, 0x00, 0x00, 0x00, 0xAA, 0xAA};
  // clang-format on
  const auto deliver = [&](Rk512Job& job, const Bytes& block) -> Routing {
    // Parsed once and used twice, so that the responder and the job judge the same telegram. The
    // job sees it only if the routing says kToJob.
    const rk512::line::ParsedTelegram parsed = parse_telegram(block);
    // The phase is read anew for each block. A job in kSending does not count as waiting, so a
    // reaction that comes before its command is delivered is dropped.
    Routing r = responder.route(parsed, job.phase() == Phase::kAwaitReaction);
    if (r.kind == Routing::Kind::kToJob) job.on_reaction(parsed);
    return r;
  };

  // This job times out with its reply still on the way. The reply arrives later as late_reply,
  // with data AA AA that differ from those of the second job, so a mix-up would show in the words.
  Rk512Job first(fetch(1));
  first.take_telegram();
  first.on_delivered();
  first.on_reaction_timeout();
  EXPECT_EQ(first.outcome().stat3964, 1);

  Rk512Job second(fetch(1));
  second.take_telegram();
  // The first job's reply comes while the second's command is still on its way.
  EXPECT_EQ(deliver(second, late_reply).kind, Routing::Kind::kDrop);
  // From here on a reaction is passed to the second job. The telegrams carry nothing that names
  // their job, so the phase alone tells whose reaction it is.
  second.on_delivered();
  // The partner starts a FETCH of its own while we wait: answered, apart.
  const Routing command =
      deliver(second, {0x00, 0x00, 0x45, 0x44, 0x0A, 0x00, 0x00, 0x01, 0xFF, 0xFF});
  EXPECT_EQ(command.kind, Routing::Kind::kAnswer);
  EXPECT_EQ(hex(command.answer), "00 00 00 14");
  // The partner's command was answered without touching our job, which goes on waiting for its own
  // reply.
  EXPECT_EQ(second.phase(), Phase::kAwaitReaction);
  EXPECT_EQ(deliver(second, {0x00, 0x00, 0x00, 0x00, 0x12, 0x34}).kind, Routing::Kind::kToJob);
  ASSERT_TRUE(second.outcome().ok());
  EXPECT_EQ(second.outcome().words, std::vector<std::uint16_t>{0x1234});
  // Its duplicate arrives after the job is over.
  EXPECT_EQ(deliver(second, {0x00, 0x00, 0x00, 0x00, 0x12, 0x34}).kind, Routing::Kind::kDrop);
}

// Checks the table from line causes to stat3964 numbers in both directions: no cause without a
// number and a text, and no number shared beyond the groups listed here.
TEST(LineStatus, OneNumberPerCauseAndOnlyTheTimeoutsShare) {
  std::map<int, std::set<LineCause>> by_number;
  // Walks the enum by value, which relies on kNone being the first cause, kWithdrawn the last and
  // no gaps between them. A cause added after kWithdrawn is not covered until this bound is moved.
  for (int c = static_cast<int>(LineCause::kNone); c <= static_cast<int>(LineCause::kWithdrawn);
       ++c) {
    const auto cause = static_cast<LineCause>(c);
    const std::uint8_t n = rk512::line::stat3964_for(cause);
    EXPECT_NE(n, 255) << "cause " << c << " missing from the table";
    EXPECT_STRNE(rk512::line::cause_text(cause), "unknown line cause");
    by_number[n].insert(cause);
  }
  // Number 0 means success, so no failure may map to it. A number that no cause uses would give an
  // empty set here and fail the comparison.
  EXPECT_EQ(by_number[0], std::set<LineCause>{LineCause::kNone});
  EXPECT_EQ(by_number[1], (std::set<LineCause>{LineCause::kReactionTimeout, LineCause::kCharGap,
                                               LineCause::kRepeatMissing}));
  EXPECT_EQ(by_number[12], (std::set<LineCause>{LineCause::kSetupNoAck, LineCause::kEndNoAck}));
  EXPECT_EQ(by_number[4],
            (std::set<LineCause>{LineCause::kSetupWrongChar, LineCause::kEndWrongChar}));
  for (const auto& [n, causes] : by_number) {
    // 1, 4 and 12 are the shared numbers, and their groups are compared above. Any other number
    // has to lead back to a single cause, so a new cause that reuses one fails here.
    if (n != 1 && n != 4 && n != 12) {
      EXPECT_EQ(causes.size(), 1u) << "stat3964 " << n;
    }
  }
}

}  // namespace
