// The read planner's rules, case by case, on a fake clock.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "read_planner.h"

namespace {

using rk512::DataAddress;
using rk512::server::MergeRules;
namespace plan = rk512::server::plan;
using plan::Clock;
using plan::Kind;
using std::chrono::milliseconds;

// An hour past the clock's epoch, so that due times just before now, such as the -5 and -700 ms
// used below, still lie after it.
const Clock::time_point kNow = Clock::time_point{} + std::chrono::hours(1);

// The defaults put requests in the same block 10 of type 'D', so a case that wants ranges kept
// apart by block or type has to say so.
DataAddress range(int first, int words, std::uint16_t db = 10, char type = 'D') {
  DataAddress a;
  a.dwtyp = type;
  a.dbnr = db;
  a.dwnr = first;
  a.dwanz = words;
  return a;
}

// The empty due time is the clock's epoch, an hour before kNow; only poll() sets a moment of its
// own.
plan::Request fetch(int first, int words, std::uint16_t db = 10) {
  return {Kind::kFetch, range(first, words, db), {}};
}
plan::Request write(int first, int words) {
  return {Kind::kWrite, range(first, words), {}};
}
// due_ms counts from kNow: 0 or less is a slot already reached, more is one still ahead.
plan::Request poll(int first, int words, int due_ms) {
  return {Kind::kPollRead, range(first, words), kNow + milliseconds(due_ms)};
}

// "first+words:served,served" per line job, "W" before a write.
std::string describe(const std::vector<plan::LineJob>& jobs) {
  std::string out;
  for (const auto& job : jobs) {
    if (!out.empty()) out += ' ';
    if (job.write) out += 'W';
    out += std::to_string(job.address.dwnr) + '+' + std::to_string(job.address.dwanz) + ':';
    // The numbers are positions in the queue, in the order the job lists them, so the text also
    // pins the order in which requests joined.
    for (std::size_t i = 0; i < job.serves.size(); ++i)
      out += (i ? "," : "") + std::to_string(job.serves[i]);
  }
  // A plan without jobs gives the empty string, which is what a lone poll ahead of its slot
  // expects.
  return out;
}

TEST(ReadPlanner, MergesWhatFitsAndKeepsTheOrderOfWrites) {
  MergeRules rules;  // window 100 ms, waste 16, limit 128
  MergeRules off;
  // A window of zero switches merging off altogether: even two identical fetches then stay two
  // jobs.
  off.window = milliseconds(0);
  MergeRules no_waste = rules;
  no_waste.waste_words = 0;
  struct Case {
    const char* name;
    std::vector<plan::Request> queue;
    MergeRules rules;
    const char* expected;
  };
  // The gap is counted from the end of one range to the start of the next: 0+8 and 24+8 leave 16
  // words and merge into 0+32, while a start at 25 leaves 17 and does not. In the pieces case 56+8
  // is 48 words away at first; 8+48 closes that gap and so is served before it, hence 0,2,1. A
  // single fetch may exceed the limit of 128, but then takes in only ranges it already covers:
  // 290+20 would stretch 0+300 to 310.
  const Case cases[] = {
      {"one range, eight fetches", std::vector<plan::Request>(8, fetch(0, 64)), rules,
       "0+64:0,1,2,3,4,5,6,7"},
      {"pieces of one range", {fetch(0, 8), fetch(56, 8), fetch(8, 48)}, rules, "0+64:0,2,1"},
      {"a gap at the waste limit", {fetch(0, 8), fetch(24, 8)}, rules, "0+32:0,1"},
      {"a gap over the waste limit", {fetch(0, 8), fetch(25, 8)}, rules, "0+8:0 25+8:1"},
      {"waste 0: touching ranges only",
       {fetch(0, 8), fetch(8, 8), fetch(17, 1)},
       no_waste,
       "0+16:0,1 17+1:2"},
      {"the limit", {fetch(0, 64), fetch(64, 64), fetch(128, 1)}, rules, "0+128:0,1 128+1:2"},
      {"a long job takes in what it covers",
       {fetch(0, 300), fetch(100, 8), fetch(290, 20)},
       rules,
       "0+300:0,1 290+20:2"},
      {"another block or type",
       {fetch(0, 8), fetch(0, 8, 11), {Kind::kFetch, range(0, 8, 10, 'X'), {}}},
       rules,
       "0+8:0 0+8:1 0+8:2"},
      {"merging off", {fetch(0, 8), fetch(0, 8)}, off, "0+8:0 0+8:1"},
      {"a poll due within the window goes along",
       {fetch(0, 8), poll(0, 64, 100)},
       rules,
       "0+64:0,1"},
      {"a poll due later waits", {fetch(0, 8), poll(0, 64, 101)}, rules, "0+8:0"},
      {"a poll before its slot alone waits", {poll(0, 8, 1)}, rules, ""},
      {"polls due together", {poll(0, 8, 0), poll(0, 8, -5), poll(4, 8, 50)}, rules, "0+12:0,1,2"},
      {"a write before a read goes first",
       {fetch(0, 8), write(4, 2), fetch(0, 8)},
       rules,
       "0+8:0 W4+2:1 0+8:2"},
      {"a read before a write sees the words before it",
       {fetch(0, 8), write(4, 2)},
       rules,
       "0+8:0 W4+2:1"},
      {"a poll read before a write is not made after it",
       {poll(0, 8, 50), write(4, 2), fetch(0, 8)},
       rules,
       "W4+2:1 0+8:2"},
      {"a write elsewhere is no bar",
       {fetch(0, 8), write(40, 2), fetch(8, 8)},
       rules,
       "0+16:0,2 W40+2:1"},
      {"a write before a due poll",
       {fetch(0, 8), write(0, 1), poll(0, 8, 20)},
       rules,
       "0+8:0 W0+1:1"},
      // The queue holds priority jobs first; a merged read never goes before them.
      {"priority first", {write(0, 4), fetch(100, 4), fetch(0, 8)}, rules, "W0+4:0 100+4:1 0+8:2"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(describe(plan::plan(c.queue, kNow, c.rules)), c.expected) << c.name;
}

// Rasters join when one is a whole multiple of the other, and the start is the first slot after
// now, counted in steps of the shorter raster from the group's next slot. For 500 on 1000 with the
// next slot at 800 that is 800 - 500 = 300; for 1000 on 500 with the next at 1200 it is 1200 - 2 *
// 500 = 200. A slot 700 ms in the past moves on by 1000 to 300.
TEST(ReadPlanner, AJoinedPollLandsOnTheGroupsSlotsWithinItsOwnRaster) {
  struct Case {
    int raster_ms, group_raster_ms, group_next_ms;
    bool joins;
    int start_ms;  // after now
  };
  const Case cases[] = {
      {1000, 1000, 300, true, 300}, {1000, 1000, -700, true, 300}, {2000, 1000, 300, true, 300},
      {500, 1000, 800, true, 300},  {1000, 500, 1200, true, 200},  {1500, 1000, 300, false, 0},
      {1000, 0, 300, false, 0},
  };
  for (const Case& c : cases) {
    const std::string name = std::to_string(c.raster_ms) + " on " +
                             std::to_string(c.group_raster_ms) + " next " +
                             std::to_string(c.group_next_ms);
    const milliseconds raster(c.raster_ms), group(c.group_raster_ms);
    // ASSERT ends the test on a wrong answer, so joined_start is not reached with a pair that must
    // not join, such as a group raster of 0.
    ASSERT_EQ(plan::may_join(raster, group), c.joins) << name;
    if (!c.joins) continue;
    EXPECT_EQ(plan::joined_start(kNow, raster, kNow + milliseconds(c.group_next_ms), group),
              kNow + milliseconds(c.start_ms))
        << name;
  }
}

}  // namespace
