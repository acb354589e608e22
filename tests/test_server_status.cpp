// The server's status in its part of the segment: the sequence counter's
// reader and writer, the publisher's fields, and what the job engine and the
// line controller report.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "block_table.h"
#include "fake_sysfs.h"
#include "host_blocks.h"
#include "job_engine.h"
#include "line_controller.h"
#include "rk512_shm_layout.h"
#include "server_log.h"
#include "server_status.h"
#include "sim_controller.h"
#include "test_support.h"

namespace {

namespace shm = rk512::shm;
namespace st = shm::status;
using rk512::JobKind;
using rk512::server::ControllerStatus;
using rk512::server::ServerStatus;

// A segment in private memory; on the heap, it is 57500 bytes.
struct Memory {
  alignas(64) std::array<unsigned char, shm::kSegmentSize> bytes{};
  shm::SegmentView view() { return shm::SegmentView(bytes.data()); }
};

// The published set, read as a tool reads it.
shm::StatusWords read_set(const shm::SegmentView& segment) {
  shm::StatusWords words{};
  EXPECT_TRUE(shm::try_read_status(segment, &words)) << "no whole set";
  return words;
}

std::uint32_t field(const shm::StatusWords& words, std::size_t offset) {
  return words[st::slot(offset)];
}

std::uint32_t wall_now() {
  return static_cast<std::uint32_t>(std::time(nullptr));
}

// ---- the sequence counter -------------------------------------------------------

// Every set the writer publishes holds one number k in each of its words
// (k + i in word i); a reader that accepts a set with two numbers has seen
// halves of two writes.
TEST(StatusSeqlock, ReaderNeverTakesATornSet) {
  auto memory = std::make_unique<Memory>();
  const shm::SegmentView segment = memory->view();
  const auto publish = [&](std::uint32_t k) {
    shm::StatusWords words{};
    for (std::size_t i = 0; i < words.size(); ++i) words[i] = k + static_cast<std::uint32_t>(i);
    shm::publish_status(segment, words);
  };
  publish(0);  // the zeros before it are no such set
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (std::uint32_t k = 1; !stop.load(); ++k) publish(k);
  });
  long taken = 0, refused = 0, torn = 0;
  std::uint32_t last_k = 0;
  // At least 300 ms and 1000 sets taken; 10 s bound a reader the writer starves.
  const auto start = std::chrono::steady_clock::now();
  while (rk512::test::ms_since(start) < 10000 &&
         (rk512::test::ms_since(start) < 300 || taken < 1000)) {
    shm::StatusWords words{};
    if (!shm::try_read_status(segment, &words)) {
      ++refused;
      continue;
    }
    ++taken;
    for (std::size_t i = 0; i < words.size(); ++i)
      if (words[i] != words[0] + i) ++torn;
    EXPECT_GE(words[0], last_k) << "an older set after a newer one";
    last_k = words[0];
  }
  stop.store(true);
  writer.join();
  EXPECT_GT(taken, 0);
  EXPECT_EQ(torn, 0) << taken << " sets taken, " << refused << " attempts refused";
}

// A writer that died between its two stores of the counter leaves it odd:
// no set is readable until the next writer has written a whole one.
TEST(StatusSeqlock, ASetLeftHalfWrittenIsRefusedUntilTheNextWrite) {
  auto memory = std::make_unique<Memory>();
  const shm::SegmentView segment = memory->view();
  shm::StatusWords words{};
  words.fill(7);
  shm::publish_status(segment, words);
  const shm::Field<std::uint32_t> seq(segment.base() + st::kSeq);
  seq.store(seq.load() + 1);  // as a writer that stopped mid-set
  EXPECT_FALSE(shm::try_read_status(segment, &words));
  words.fill(8);
  shm::publish_status(segment, words);
  EXPECT_EQ(seq.load() % 2, 0u);
  words.fill(0);
  ASSERT_TRUE(shm::try_read_status(segment, &words));
  EXPECT_EQ(words[0], 8u);
}

// ---- the publisher ---------------------------------------------------------------

TEST(ServerStatus, PublishesTheServerAndLeavesTheLineUnusedInSimulation) {
  auto memory = std::make_unique<Memory>();
  const std::uint32_t before = wall_now();
  ServerStatus status(memory->view(), st::kSimulation);
  const std::uint32_t after = wall_now();
  const shm::StatusWords w = read_set(memory->view());
  EXPECT_EQ(field(w, st::kLayout), st::kLayoutValue);
  EXPECT_EQ(field(w, st::kVersion), rk512::server::packed_version(RK512_VERSION));
  EXPECT_GE(field(w, st::kStarted), before);
  EXPECT_LE(field(w, st::kStarted), after);
  EXPECT_EQ(field(w, st::kController), st::kSimulation);
  for (const std::size_t offset :
       {st::kLineState, st::kLineDownSince, st::kReopenAttempts, st::kRetries, st::kNaks,
        st::kBccErrors, st::kLateReactionsDropped, st::kOwnTelegramsAnswered})
    EXPECT_EQ(field(w, offset), st::kUnused) << "offset " << offset;
  for (std::size_t offset = st::kFetchesDone; offset <= st::kFailedLineError; offset += 4)
    EXPECT_EQ(field(w, offset), 0u) << "offset " << offset;
  for (std::size_t offset = st::kJitterLastUs; offset <= st::kJitterMaxUs; offset += 4)
    EXPECT_EQ(field(w, offset), 0u) << "offset " << offset;
  EXPECT_EQ(field(w, st::kLatencyTimerMs), st::kUnused);

  EXPECT_EQ(rk512::server::packed_version("1.2.3"), 0x010203u);
  EXPECT_EQ(rk512::server::packed_version("2.10.300"), 0x020AFFu);  // a part above 255 is 255
}

TEST(ServerStatus, CountsEachOutcomeUnderItsCause) {
  struct Row {
    const char* name;
    JobKind kind;
    ControllerStatus outcome;
    std::size_t counter;
  };
  const Row rows[] = {
      {"fetch done", JobKind::kFetch, {}, st::kFetchesDone},
      {"write done", JobKind::kWrite, {}, st::kWritesDone},
      {"poll read done", JobKind::kPoll, {}, st::kPollReadsDone},
      {"controller refusal", JobKind::kWrite, {0, 0x14}, st::kFailedController},
      {"CPU in STOP", JobKind::kPoll, {0, 0x2A}, st::kFailedController},
      {"no reaction in time", JobKind::kFetch, {1, 0}, st::kFailedLineTimeout},
      {"no acknowledgement", JobKind::kWrite, {12, 0}, st::kFailedLineTimeout},
      {"BCC error", JobKind::kFetch, {5, 0}, st::kFailedLineError},
      {"line down", JobKind::kPoll, {17, 0x14}, st::kFailedLineError},
  };
  for (const Row& row : rows) {
    auto memory = std::make_unique<Memory>();
    ServerStatus status(memory->view(), st::kSimulation);
    status.job_finished(row.kind, row.outcome);
    status.job_finished(row.kind, row.outcome);
    const shm::StatusWords w = read_set(memory->view());
    for (std::size_t offset = st::kFetchesDone; offset <= st::kFailedLineError; offset += 4)
      EXPECT_EQ(field(w, offset), offset == row.counter ? 2u : 0u)
          << row.name << ", offset " << offset;
  }
  auto memory = std::make_unique<Memory>();
  ServerStatus status(memory->view(), st::kSimulation);
  status.job_refused();
  EXPECT_EQ(field(read_set(memory->view()), st::kFailedRefused), 1u);
}

// The controller's busy time adds up past 32 bits; a failure and a refusal
// each become the last error, with its kind, status bytes and time.
TEST(ServerStatus, BusyTimeAndTheLastError) {
  auto memory = std::make_unique<Memory>();
  ServerStatus status(memory->view(), st::kSerial);
  using std::chrono::microseconds;
  shm::StatusWords w = read_set(memory->view());
  EXPECT_EQ(field(w, st::kLastErrorTime), 0u);
  EXPECT_EQ(field(w, st::kLastError), st::kNoError);
  const auto busy = [](const shm::StatusWords& set) {
    return std::uint64_t{field(set, st::kBusyUsHigh)} << 32 | field(set, st::kBusyUsLow);
  };
  status.job_finished(JobKind::kFetch, {}, microseconds(1500));
  w = read_set(memory->view());
  EXPECT_EQ(busy(w), 1500u);
  EXPECT_EQ(field(w, st::kLastError), st::kNoError);  // no failure yet

  struct Row {
    const char* name;
    std::function<void()> report;
    std::uint32_t last_error;
  };
  const Row rows[] = {
      {"a write the controller refused",
       [&] {
         status.job_finished(JobKind::kWrite, {0, 0x14}, microseconds(5000000000));
       },
       st::kFailedWrite << 16 | 0x14},
      {"a poll read lost with the line",
       [&] {
         status.job_finished(JobKind::kPoll, {16, 0}, microseconds(-7));
       },
       st::kFailedPollRead << 16 | 16 << 8},
      {"a request the server's checks refused", [&] { status.job_refused(); },
       st::kRefusedRequest << 16 | 0x0C},
      {"a fetch without a reaction in time",
       [&] {
         status.job_finished(JobKind::kFetch, {1, 0}, microseconds(10));
       },
       st::kFailedFetch << 16 | 1 << 8},
  };
  for (const Row& row : rows) {
    const std::uint32_t before = wall_now();
    row.report();
    const std::uint32_t after = wall_now();
    w = read_set(memory->view());
    EXPECT_EQ(field(w, st::kLastError), row.last_error) << row.name;
    EXPECT_GE(field(w, st::kLastErrorTime), before) << row.name;
    EXPECT_LE(field(w, st::kLastErrorTime), after) << row.name;
  }
  // A negative time (a clock step) adds nothing; the rest adds up.
  EXPECT_EQ(busy(w), 1500u + 5000000000u + 10u);
  EXPECT_EQ(field(w, st::kBusyUsHigh), 1u);
}

TEST(ServerStatus, PollJitterKeepsLastMeanAndMax) {
  auto memory = std::make_unique<Memory>();
  ServerStatus status(memory->view(), st::kSimulation);
  using std::chrono::microseconds;
  status.poll_read_started(microseconds(300));
  status.poll_read_started(microseconds(900));
  status.poll_read_started(microseconds(-5));  // a clock step back counts as on time
  status.poll_read_started(microseconds(0));
  const shm::StatusWords w = read_set(memory->view());
  EXPECT_EQ(field(w, st::kJitterLastUs), 0u);
  EXPECT_EQ(field(w, st::kJitterMeanUs), 300u);
  EXPECT_EQ(field(w, st::kJitterMaxUs), 900u);
}

// With a line the fields are in use from the start; in simulation the first
// report of one makes it used.
TEST(ServerStatus, LineStateAndCounters) {
  auto memory = std::make_unique<Memory>();
  ServerStatus status(memory->view(), st::kSerial);
  shm::StatusWords w = read_set(memory->view());
  EXPECT_EQ(field(w, st::kController), st::kSerial);
  EXPECT_EQ(field(w, st::kLineState), st::kLineDown);
  EXPECT_EQ(field(w, st::kLineDownSince), field(w, st::kStarted));
  for (const std::size_t offset : {st::kReopenAttempts, st::kRetries, st::kNaks, st::kBccErrors,
                                   st::kLateReactionsDropped, st::kOwnTelegramsAnswered})
    EXPECT_EQ(field(w, offset), 0u) << "offset " << offset;

  status.reopen_attempt();
  status.reopen_attempt();
  status.line_up();
  status.retry();
  status.nak();
  status.nak();
  status.bcc_error();
  status.late_reaction_dropped();
  status.own_telegram_answered();
  status.own_telegram_answered();
  status.own_telegram_answered();
  w = read_set(memory->view());
  EXPECT_EQ(field(w, st::kLineState), st::kLineUp);
  EXPECT_EQ(field(w, st::kLineDownSince), 0u);
  EXPECT_EQ(field(w, st::kReopenAttempts), 0u);
  EXPECT_EQ(field(w, st::kRetries), 1u);
  EXPECT_EQ(field(w, st::kNaks), 2u);
  EXPECT_EQ(field(w, st::kBccErrors), 1u);
  EXPECT_EQ(field(w, st::kLateReactionsDropped), 1u);
  EXPECT_EQ(field(w, st::kOwnTelegramsAnswered), 3u);

  const std::uint32_t before = wall_now();
  status.line_down();
  const std::uint32_t after = wall_now();
  status.reopen_attempt();
  w = read_set(memory->view());
  const std::uint32_t since = field(w, st::kLineDownSince);
  EXPECT_EQ(field(w, st::kLineState), st::kLineDown);
  EXPECT_GE(since, before);
  EXPECT_LE(since, after);
  EXPECT_EQ(field(w, st::kReopenAttempts), 1u);
  status.line_down();  // still down: the time and the attempts stay
  w = read_set(memory->view());
  EXPECT_EQ(field(w, st::kLineDownSince), since);
  EXPECT_EQ(field(w, st::kReopenAttempts), 1u);

  auto sim_memory = std::make_unique<Memory>();
  ServerStatus sim(sim_memory->view(), st::kSimulation);
  sim.nak();
  w = read_set(sim_memory->view());
  EXPECT_EQ(field(w, st::kNaks), 1u);
  EXPECT_EQ(field(w, st::kRetries), st::kUnused);
}

// The latency timer is unused until the line's open has found one, and
// again when a later open finds none.
TEST(ServerStatus, LatencyTimerAsTheLastOpenFoundIt) {
  auto memory = std::make_unique<Memory>();
  ServerStatus status(memory->view(), st::kSerial);
  EXPECT_EQ(field(read_set(memory->view()), st::kLatencyTimerMs), st::kUnused);
  status.latency_timer(16);
  shm::StatusWords w = read_set(memory->view());
  EXPECT_EQ(field(w, st::kLatencyTimerMs), 16u);
  EXPECT_GE(field(w, st::kLayout), st::kLayoutWithLatencyTimer);
  status.latency_timer(0);
  EXPECT_EQ(field(read_set(memory->view()), st::kLatencyTimerMs), 0u);
  status.latency_timer(rk512::line::kNoLatencyTimer);
  EXPECT_EQ(field(read_set(memory->view()), st::kLatencyTimerMs), st::kUnused);
}

// The line controller on a pseudo-terminal that a sysfs tree of the test's
// own makes a USB adapter with a 16 ms timer: the status has the timer from
// the attach on, the log advises once, and a reopen onto the same adapter
// (PORT a symlink re-pointed to a fresh pair) does not advise again.
// The host blocks' table at its byte offsets, as an older reader that
// knows only the offsets would find it; the first four of five blocks.
TEST(ServerStatus, HostBlocksTableHoldsTheFirstRowsAtTheirOffsets) {
  auto memory = std::make_unique<Memory>();
  ServerStatus status(memory->view(), st::kSimulation);
  std::string error;
  auto blocks = rk512::server::HostBlocks::open("D200-201,X5,D7,D9", "", &error);
  ASSERT_TRUE(blocks) << error;
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  const std::array<std::uint16_t, 2> words{1, 2};
  std::array<std::uint16_t, 2> out{};
  // D7 is the first row: the blocks go in ascending order.
  ASSERT_TRUE(blocks->controller_send('D', 7, 0, words, 3, 1, at).done());
  EXPECT_EQ(blocks->controller_send('D', 7, 0, words, 3, 1, at).error, 0x32);
  EXPECT_EQ(blocks->controller_send('D', 7, 2047, words, 255, 0, at).error, 0x0A);
  ASSERT_TRUE(blocks->controller_fetch('D', 7, 0, out, 255, 0, at).done());
  ASSERT_TRUE(blocks->client_write('D', 200, 0, words, 255, 0).done());
  ASSERT_TRUE(blocks->client_write('D', 200, 0, words, 255, 0).done());
  EXPECT_EQ(blocks->controller_send('Q', 7, 0, words, 255, 0, at).error, 0x0C);
  status.host_blocks(blocks->status());

  const shm::SegmentView view = memory->view();
  const auto raw = [&](std::size_t offset) {
    return shm::Field<std::uint32_t>(view.base() + offset).load();
  };
  EXPECT_EQ(raw(st::kLayout), 3u);
  EXPECT_EQ(raw(120), 5u);  // every host block counts, not only those shown
  EXPECT_EQ(raw(124), 1u);
  // Row 0 (D7) at 128: id, SENDs, FETCHes, 0x0A, 0x32, flags set, last telegram, writes.
  const std::array<std::uint32_t, 8> d7{std::uint32_t{'D'} << 16 | 7, 1, 1, 1, 1, 1, 1700000000, 0};
  for (std::size_t i = 0; i < d7.size(); ++i) EXPECT_EQ(raw(128 + 4 * i), d7[i]) << "field " << i;
  EXPECT_EQ(raw(st::host_field(1, st::kHostId)), std::uint32_t{'D'} << 16 | 9);
  EXPECT_EQ(raw(160 + 32), std::uint32_t{'D'} << 16 | 200);
  EXPECT_EQ(raw(192 + 28), 2u);                         // D200's client writes
  EXPECT_EQ(raw(192 + 24), 0u);                         // no telegram yet
  EXPECT_EQ(raw(224), std::uint32_t{'D'} << 16 | 201);  // the last row; X5 is not shown
  EXPECT_EQ(raw(shm::wake::kWord), 0u);                 // the table stops before the wake word

  // The same counters again: nothing written, the counter stays.
  const std::uint32_t seq = raw(st::kSeq);
  status.host_blocks(blocks->status());
  EXPECT_EQ(raw(st::kSeq), seq);
  ASSERT_TRUE(blocks->client_write('D', 200, 0, words, 255, 0).done());
  status.host_blocks(blocks->status());
  EXPECT_NE(raw(st::kSeq), seq);
  EXPECT_EQ(field(read_set(view), st::host_field(2, st::kHostClientWrites)), 3u);
}

// No host blocks: the table reads as none, every row 0.
TEST(ServerStatus, HostBlocksTableIsEmptyWithoutHostBlocks) {
  auto memory = std::make_unique<Memory>();
  ServerStatus status(memory->view(), st::kSimulation);
  status.host_blocks({});
  const shm::StatusWords w = read_set(memory->view());
  for (std::size_t offset = st::kHostBlockCount; offset < st::kEnd; offset += 4)
    EXPECT_EQ(field(w, offset), 0u) << "offset " << offset;
}

TEST(LineControllerStatus, PublishesTheLatencyTimerAndAdvisesOnce) {
  struct Pair {
    int master = -1, slave = -1;
    std::string name;
    Pair() {
      char text[256] = {};
      if (openpty(&master, &slave, text, nullptr, nullptr) != 0) ADD_FAILURE() << "openpty";
      name = text;
    }
    ~Pair() {
      if (master >= 0) ::close(master);
      ::close(slave);
    }
    dev_t rdev() const {
      struct stat st {};
      return ::stat(name.c_str(), &st) == 0 ? st.st_rdev : 0;
    }
  };
  rk512::test::TempDir dir;
  const std::string root = dir.file("sys");
  const std::string port = dir.file("ttyPLC");
  Pair first, second;
  rk512::test::fake_usb_serial_port(root, first.rdev());
  // The second pair is the same adapter plugged in again.
  std::filesystem::create_directory_symlink(
      std::filesystem::read_symlink(root + "/dev/char/" + std::to_string(major(first.rdev())) +
                                    ":" + std::to_string(minor(first.rdev()))),
      root + "/dev/char/" + std::to_string(major(second.rdev())) + ":" +
          std::to_string(minor(second.rdev())));
  ASSERT_EQ(symlink(first.name.c_str(), port.c_str()), 0);

  rk512::test::OutputCapture err(2);
  {
    rk512::server::Logger log(false);
    rk512::line::LineOptions options;
    options.sysfs_root = root;
    std::string error;
    auto line = rk512::server::LineController::open(port, rk512::line::LineSettings{}, options, log,
                                                    &error);
    ASSERT_NE(line, nullptr) << error;
    auto memory = std::make_unique<Memory>();
    ServerStatus status(memory->view(), st::kSerial);
    line->attach_status(&status);
    EXPECT_EQ(field(read_set(memory->view()), st::kLatencyTimerMs), 16u);

    ::close(first.master);
    first.master = -1;
    ASSERT_TRUE(rk512::test::wait_until(
        [&] { return field(read_set(memory->view()), st::kLineState) == st::kLineDown; }, 5000));
    ASSERT_EQ(unlink(port.c_str()), 0);
    ASSERT_EQ(symlink(second.name.c_str(), port.c_str()), 0);
    EXPECT_TRUE(rk512::test::wait_until(
        [&] { return field(read_set(memory->view()), st::kLineState) == st::kLineUp; }, 10000));
    EXPECT_EQ(field(read_set(memory->view()), st::kLatencyTimerMs), 16u);
    line->attach_status(nullptr);
    line.reset();
    log.close(rk512::server::Logger::kCloseWait);
  }
  const std::string text = err.finish();
  EXPECT_NE(text.find("line open again"), std::string::npos) << text;
  EXPECT_NE(text.find("low-latency flag not supported by the driver, latency timer 16 ms"),
            std::string::npos)
      << text;
  const std::string command =
      "echo 1 | sudo tee " + root + "/class/tty/ttyUSB0/device/latency_timer";
  const std::size_t at = text.find(command);
  EXPECT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.find(command, at + 1), std::string::npos) << "advised twice:\n" << text;
}

// ---- what the job engine reports --------------------------------------------------

// The engine over the simulated controller, with the publisher, driven pass
// by pass; DB100 is the only data block.
struct EngineRig {
  Memory memory;
  rk512::server::BlockTable blocks{};
  rk512::server::Logger log{false};
  std::unique_ptr<rk512::server::Controller> controller;
  std::unique_ptr<ServerStatus> status;
  std::unique_ptr<rk512::server::JobEngine> engine;  // declared last: stopped first

  explicit EngineRig(int delay_ms = 0) {
    for (int i = 0; i < shm::kBlockCount; ++i)
      memory.view().block(i).auftr_art().store(shm::kNotAllocated);
    rk512::server::SimOptions sim;
    sim.blocks = "D100";
    sim.delay_ms = delay_ms;
    std::string error;
    controller = rk512::server::make_sim_controller(sim, &error);
    status = std::make_unique<ServerStatus>(memory.view(), st::kSimulation);
    engine = std::make_unique<rk512::server::JobEngine>(memory.view(), blocks, *controller, log);
    engine->publish_to(status.get());
    // A block handed out, as the core grants one.
    rk512::server::BlockRecord& record = blocks[0];
    record.owned = true;
    record.data_size = 64;
    ++record.generation;
    block().data_size().store(64);
    block().auftr_art().store(shm::kIdle);
  }
  shm::BlockView block() { return memory.view().block(0); }
  bool step_until(const std::function<bool()>& done, std::chrono::steady_clock::time_point now) {
    return rk512::test::wait_until(
        [&] {
          engine->step(now);
          return done();
        },
        5000);
  }
  // Posts a fetch or write and passes until the block is idle again.
  bool transfer(std::uint8_t code, std::uint16_t dbnr) {
    rk512::test::HandRequest request;
    request.dbnr = dbnr;
    request.dwanz = 4;
    rk512::test::post_request(block(), code, request);
    return step_until([&] { return block().auftr_art().load() == shm::kIdle; },
                      std::chrono::steady_clock::now());
  }
  std::uint32_t field_now(std::size_t offset) { return field(read_set(memory.view()), offset); }
};

TEST(ServerStatus, TheEngineReportsJobsRefusalsAndPollLateness) {
  auto rig = std::make_unique<EngineRig>();
  ASSERT_TRUE(rig->transfer(shm::kFetch, 100));
  ASSERT_TRUE(rig->transfer(shm::kWritePrio, 100));
  ASSERT_TRUE(rig->transfer(shm::kFetchPrio, 200));  // the controller has no DB200
  ASSERT_TRUE(rig->transfer(shm::kWrite, 1));        // the server's checks refuse DB1
  EXPECT_EQ(rig->field_now(st::kFetchesDone), 1u);
  EXPECT_EQ(rig->field_now(st::kWritesDone), 1u);
  EXPECT_EQ(rig->field_now(st::kFailedController), 1u);
  EXPECT_EQ(rig->field_now(st::kFailedRefused), 1u);
  EXPECT_EQ(rig->field_now(st::kLastError), st::kRefusedRequest << 16 | 0x0C);

  // A poll at a raster of 100 ms: its first read on time, its second read
  // taken up 3 ms after its slot. The queue's own wait comes on top.
  rk512::test::HandRequest request;
  request.dwanz = 4;
  request.raster = 100;
  const auto t0 = std::chrono::steady_clock::now();
  rk512::test::post_request(rig->block(), shm::kPoll, request);
  ASSERT_TRUE(
      rig->step_until([&] { return rig->block().auftr_stat().load() == shm::kPollData; }, t0));
  rig->block().auftr_stat().store(0);  // the set collected
  const auto late = t0 + std::chrono::milliseconds(103);
  ASSERT_TRUE(rig->step_until([&] { return rig->field_now(st::kPollReadsDone) == 2; }, late));
  const std::uint32_t last = rig->field_now(st::kJitterLastUs);
  EXPECT_GE(last, 3000u);
  EXPECT_LT(last, 3000u + 1000000u);  // bounds the queue's wait generously
  EXPECT_EQ(rig->field_now(st::kJitterMaxUs), last);
  EXPECT_LE(rig->field_now(st::kJitterMeanUs), last);  // the first read's wait is the queue's alone
  EXPECT_GE(rig->field_now(st::kJitterMeanUs), last / 2);
}

// The busy time is the controller's own time on each job, as the engine
// measures it around the call.
TEST(ServerStatus, TheEngineReportsTheControllersBusyTime) {
  constexpr int kDelayMs = 30;
  auto rig = std::make_unique<EngineRig>(kDelayMs);
  ASSERT_TRUE(rig->transfer(shm::kFetch, 100));
  ASSERT_TRUE(rig->transfer(shm::kWrite, 200));  // refused by the controller after its delay
  const std::uint64_t busy =
      std::uint64_t{rig->field_now(st::kBusyUsHigh)} << 32 | rig->field_now(st::kBusyUsLow);
  EXPECT_GE(busy, 2u * kDelayMs * 1000);
  EXPECT_LT(busy, 2u * kDelayMs * 1000 + 5000000u);  // bounds a slow machine generously
  EXPECT_EQ(rig->field_now(st::kLastError), st::kFailedWrite << 16 | 0x14);
}

}  // namespace
