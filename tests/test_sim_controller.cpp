// The embedded simulated controller: which blocks exist, STOP, the delay,
// and the words it keeps.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "controller.h"
#include "sim_controller.h"

namespace {

// The client of every job here still wants it.
const rk512::server::GivenUp kKeen{false};

using rk512::DataAddress;
using rk512::server::Controller;
using rk512::server::ControllerStatus;
using rk512::server::make_sim_controller;
using rk512::server::SimOptions;

DataAddress address(char dwtyp, std::uint16_t dbnr, std::int32_t dwnr = 0, std::int32_t dwanz = 4) {
  DataAddress a;
  a.dwtyp = dwtyp;
  a.dbnr = dbnr;
  a.dwnr = dwnr;
  a.dwanz = dwanz;
  return a;
}

std::unique_ptr<Controller> make(const SimOptions& options) {
  std::string error;
  auto controller = make_sim_controller(options, &error);
  EXPECT_TRUE(controller) << error;
  return controller;
}

TEST(SimController, AnswersByBlockListAndStop) {
  struct Row {
    const char* name;
    SimOptions options;
    char dwtyp;
    std::uint16_t dbnr;
    std::uint8_t expected_stat512;
  };
  const SimOptions all{};
  const SimOptions listed{" D100 , X5-7, D256-300", false, 0};
  const SimOptions stopped{"", true, 0};
  const Row rows[] = {
      {"all: DB 2", all, 'D', 2, 0},
      {"all: DX 255", all, 'X', 255, 0},
      // The line carries the block number in one byte and refuses the rest
      // before sending: so does the simulation, whatever its list or STOP.
      {"all: DB 256", all, 'D', 256, 0x0C},
      {"all: DX 65535", all, 'X', 65535, 0x0C},
      {"listed: DB 300", listed, 'D', 300, 0x0C},
      {"stop: DB 300", stopped, 'D', 300, 0x0C},
      {"all: DB 1", all, 'D', 1, 0x14},
      {"listed: DB 100", listed, 'D', 100, 0},
      {"listed: DB 101", listed, 'D', 101, 0x14},
      {"listed: DX 5", listed, 'X', 5, 0},
      {"listed: DX 7", listed, 'X', 7, 0},
      {"listed: DX 8", listed, 'X', 8, 0x14},
      {"listed: DX 100 is not DB 100", listed, 'X', 100, 0x14},
      {"listed: DB 6 is not DX 6", listed, 'D', 6, 0x14},
      {"stop", stopped, 'D', 100, 0x2A},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto controller = make(row.options);
    ASSERT_TRUE(controller);
    std::vector<std::uint16_t> words(4, 7);
    const auto fetched = controller->fetch(address(row.dwtyp, row.dbnr), words.data(), kKeen);
    const auto written = controller->write(address(row.dwtyp, row.dbnr), words.data(), kKeen);
    EXPECT_EQ(fetched.stat3964, 0);
    EXPECT_EQ(fetched.stat512, row.expected_stat512);
    EXPECT_EQ(written.stat3964, 0);
    EXPECT_EQ(written.stat512, row.expected_stat512);
  }
}

TEST(SimController, WordsPersistPerBlockAndStartAtZero) {
  auto controller = make(SimOptions{});
  ASSERT_TRUE(controller);
  // The last words of the block, from the highest first word there is.
  constexpr std::int32_t kFirst = 255, kToTheEnd = 2048 - kFirst;
  std::vector<std::uint16_t> out(kToTheEnd, 0);
  out[kToTheEnd - 3] = 11;
  out[kToTheEnd - 2] = 22;
  out[kToTheEnd - 1] = 33;
  ASSERT_TRUE(controller->write(address('D', 100, kFirst, kToTheEnd), out.data(), kKeen).ok());

  struct Row {
    const char* name;
    DataAddress address;
    std::vector<std::uint16_t> expected;
  };
  const std::vector<std::uint16_t> zeros(kToTheEnd, 0);
  const Row rows[] = {
      {"the words written, at the end of the block", address('D', 100, kFirst, kToTheEnd), out},
      {"DX 100 apart from DB 100", address('X', 100, kFirst, kToTheEnd), zeros},
      {"another DB", address('D', 101, kFirst, kToTheEnd), zeros},
      {"the start of the block untouched", address('D', 100, 0, 2), {0, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::uint16_t> in(row.expected.size(), 0xFFFF);
    ASSERT_TRUE(controller->fetch(row.address, in.data(), kKeen).ok());
    EXPECT_EQ(in, row.expected);
  }
}

TEST(SimController, EveryJobTakesTheDelay) {
  auto controller = make(SimOptions{"", false, 40});
  ASSERT_TRUE(controller);
  std::vector<std::uint16_t> words(4);
  const auto start = std::chrono::steady_clock::now();
  controller->fetch(address('D', 100), words.data(), kKeen);
  controller->write(address('D', 100), words.data(), kKeen);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(80));
}

// A cancel cuts the delay of the job in flight short and fails it; every
// later job fails at once too, and a failed fetch leaves the words alone.
TEST(SimController, CancelEndsTheJobInFlightAndEveryLaterOneAtOnce) {
  constexpr int kDelayMs = 20000;
  auto controller = make(SimOptions{"", false, kDelayMs});
  ASSERT_TRUE(controller);
  std::vector<std::uint16_t> words(4, 0x5A5A);
  const auto start = std::chrono::steady_clock::now();
  ControllerStatus in_flight;
  std::thread job([&] { in_flight = controller->fetch(address('D', 100), words.data(), kKeen); });
  // Well inside its delay by then: the job is in flight when the cancel comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  controller->cancel();
  job.join();
  const ControllerStatus later_fetch = controller->fetch(address('D', 100), words.data(), kKeen);
  const ControllerStatus later_write = controller->write(address('X', 9), words.data(), kKeen);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kDelayMs / 4));
  const std::pair<const char*, ControllerStatus> outcomes[] = {
      {"in flight", in_flight}, {"later fetch", later_fetch}, {"later write", later_write}};
  // As the line gives them: lost during the job (16), down when it came (17).
  const std::uint8_t expected_stat3964[] = {16, 17, 17};
  for (std::size_t i = 0; i < std::size(outcomes); ++i) {
    EXPECT_EQ(outcomes[i].second.stat3964, expected_stat3964[i]) << outcomes[i].first;
    EXPECT_EQ(outcomes[i].second.stat512, 0) << outcomes[i].first;
  }
  EXPECT_EQ(words, std::vector<std::uint16_t>(4, 0x5A5A));
}

TEST(SimController, BadBlockListsAreRefusedWithAReason) {
  const char* lists[] = {"D1",  "X65536", "D2-1", "Q5",    "d5",          "D",
                         "D5,", "D5-",    "-5",   "D5 X6", "D99999999999"};
  for (const char* list : lists) {
    SCOPED_TRACE(list);
    std::string error;
    EXPECT_EQ(make_sim_controller(SimOptions{list, false, 0}, &error), nullptr);
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
