// The controller's jobs on the host's blocks without a line: which data set
// goes after each way a job can end, and the command line's forms.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "host_data_set.h"
#include "host_traffic.h"
#include "rk512_telegram.h"

namespace rk512::plcsim {
namespace {

using Clock = std::chrono::steady_clock;

line::Telegram reaction_of(std::uint8_t error, bool continuation = false) {
  line::Telegram t;
  t.kind = continuation ? line::TelegramKind::kContinuationReaction : line::TelegramKind::kReaction;
  t.error = error;
  return t;
}

// The sequence number in the first telegram of the next data set.
std::uint16_t next_sent(HostTraffic* traffic, Clock::time_point* now) {
  *now += std::chrono::milliseconds(10);
  const auto payload = traffic->start(*now);
  if (!payload) return 0;
  const line::ParsedTelegram p = line::parse_telegram(*payload);
  return p.telegram.words.empty() ? 0 : p.telegram.words[0];
}

// A data set goes again under its number when nothing of it can have been
// stored, and under a new one when it may have been.
TEST(HostTraffic, SequenceAfterEachEnd) {
  HostJob job;
  job.count = 65;  // two telegrams
  job.interval_ms = 10;
  Clock::time_point now{};
  HostTraffic t({job}, now);
  EXPECT_FALSE(t.start(now).has_value());  // not due yet

  ASSERT_EQ(next_sent(&t, &now), 1);
  t.delivered();
  EXPECT_TRUE(t.reaction(reaction_of(0x00)).next.size() > 0);  // the continuation
  t.broken_off();  // before the last telegram was delivered
  ASSERT_EQ(next_sent(&t, &now), 1);
  t.delivered();
  ASSERT_FALSE(t.reaction(reaction_of(0x00)).next.empty());
  t.delivered();  // the last telegram reached the host: it may be stored
  t.broken_off();
  EXPECT_EQ(t.counts(0).unanswered, 1u);
  ASSERT_EQ(next_sent(&t, &now), 2);
  t.delivered();
  ASSERT_FALSE(t.reaction(reaction_of(0x00)).next.empty());
  t.delivered();
  const HostTraffic::Step done = t.reaction(reaction_of(0x00, true));
  EXPECT_TRUE(done.done);
  EXPECT_EQ(done.acked, std::optional<std::uint16_t>(2));
  ASSERT_EQ(next_sent(&t, &now), 3);
  // A reaction of the wrong kind breaks the job off as unanswered only when
  // its last telegram was out; here it was not.
  EXPECT_FALSE(t.reaction(reaction_of(0x00, true)).problem.empty());
  EXPECT_EQ(next_sent(&t, &now), 3);
  EXPECT_EQ(t.counts(0).failed, 2u);
}

TEST(HostTraffic, DataSetsShowTearing) {
  std::vector<std::uint16_t> a = make_data_set(41, 130);
  const std::vector<std::uint16_t> b = make_data_set(42, 130);
  EXPECT_TRUE(data_set_whole(a));
  EXPECT_EQ(a[0], 41);
  // The first telegram of one data set with the second of the next.
  std::copy(b.begin() + 64, b.end(), a.begin() + 64);
  EXPECT_FALSE(data_set_whole(a));
  EXPECT_TRUE(data_set_whole(make_data_set(7, 1)));
}

TEST(HostTraffic, CommandLineForms) {
  struct Row {
    const char* text;
    bool ok;
    const char* described;  // or a piece of the error
  };
  const Row rows[] = {
      {"DB200:DW0:64:100", true, "SEND DB200 DW0 64 words every 100 ms"},
      {"X5:3:2045:20:10.3", true, "SEND DX5 DW3 2045 words every 20 ms, flag 10.3"},
      {"DB200:DW0:2049:100", false, "COUNT is from 1 to 2048"},
      {"DB200:DW10:2039:100", false, "COUNT is from 1 to 2038"},
      {"DB256:DW0:1:100", false, "DB0 to DB255"},
      {"DB200:DW0:1:0", false, "INTERVAL_MS"},
      {"DB200:DW0:1:100:255.0", false, "BYTE.BIT"},
      {"DB200:DW0:1", false, "takes BLOCK:DW:COUNT:INTERVAL_MS"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    HostJob job;
    std::string error;
    ASSERT_EQ(parse_host_job(row.text, false, &job, &error), row.ok) << error;
    const std::string text = row.ok ? describe_host_job(job) : error;
    EXPECT_NE(text.find(row.described), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace rk512::plcsim
