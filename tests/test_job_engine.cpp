// The server's job engine against a private segment buffer and a fake
// controller, driven pass by pass with chosen clock values.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "block_table.h"
#include "controller.h"
#include "host_blocks.h"
#include "job_engine.h"
#include "rk512_shm_layout.h"
#include "rk512_wake.h"
#include "server_log.h"
#include "sim_controller.h"
#include "test_support.h"

namespace {

using rk512::DataAddress;
using rk512::server::BlockTable;
using rk512::server::Controller;
using rk512::server::ControllerStatus;
using rk512::server::GivenUp;
using rk512::server::HostBlocks;
using rk512::server::HostOutcome;
using rk512::server::JobEngine;
using rk512::server::Logger;
using rk512::server::MergeRules;
namespace shm = rk512::shm;
using Clock = JobEngine::Clock;
using std::chrono::milliseconds;

constexpr int kWait = 5000;                // bound on every wait for the worker
constexpr std::uint8_t kCancelled = 0xEE;  // the fake's 3964R status of a cancelled job

// The words the fake controller's call number `call` reads: distinct per call
// and per word, never 0.
std::uint16_t word_for(int call, int i) {
  return static_cast<std::uint16_t>(((call + 1) << 11) | i);
}

// Records its calls, answers with a chosen status and can be held, so that a
// job stays running as long as the test wants.
class FakeController : public Controller {
 public:
  struct Call {
    bool write = false;
    DataAddress address;
    std::vector<std::uint16_t> words;
    const GivenUp* given_up = nullptr;  // while the call runs
    bool gave_up = false;               // what it said when the call returned
  };

  ControllerStatus fetch(const DataAddress& a, std::uint16_t* words,
                         const GivenUp& given_up) override {
    const int call = begin(false, a, nullptr, &given_up);
    for (int i = 0; i < a.dwanz; ++i) words[i] = word_for(call, i);
    return end(call);
  }
  ControllerStatus write(const DataAddress& a, const std::uint16_t* words,
                         const GivenUp& given_up) override {
    return end(begin(true, a, words, &given_up));
  }

  // Ends a held job at once, failed, and every later one.
  void cancel() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      cancelled_ = true;
    }
    cv_.notify_all();
  }

  void hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held_ = false;
    }
    cv_.notify_all();
  }
  void answer(ControllerStatus status) {
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = status;
  }
  int started() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(calls_.size());
  }
  int returned() {
    std::lock_guard<std::mutex> lock(mutex_);
    return returned_;
  }
  // Whether the running call's client has given up (the call is held).
  bool given_up(int call) {
    std::lock_guard<std::mutex> lock(mutex_);
    const Call& c = calls_.at(static_cast<std::size_t>(call));
    return c.given_up != nullptr ? c.given_up->load() : c.gave_up;
  }
  int withdrawals() {
    std::lock_guard<std::mutex> lock(mutex_);
    return withdrawals_;
  }
  void withdraw() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++withdrawals_;
  }
  std::vector<Call> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  int begin(bool is_write, const DataAddress& a, const std::uint16_t* words,
            const GivenUp* given_up) {
    std::unique_lock<std::mutex> lock(mutex_);
    Call call{is_write, a, {}, given_up};
    if (words) call.words.assign(words, words + a.dwanz);
    calls_.push_back(call);
    const int number = static_cast<int>(calls_.size()) - 1;
    cv_.wait(lock, [this] { return !held_ || cancelled_; });
    return number;
  }
  ControllerStatus end(int call) {
    std::lock_guard<std::mutex> lock(mutex_);
    Call& c = calls_[static_cast<std::size_t>(call)];
    c.gave_up = c.given_up->load();
    c.given_up = nullptr;
    ++returned_;
    if (cancelled_) return ControllerStatus{kCancelled, 0};
    return status_;
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  bool held_ = false;
  bool cancelled_ = false;
  ControllerStatus status_;
  std::vector<Call> calls_;
  int returned_ = 0;
  int withdrawals_ = 0;
};

// What a client writes into a block with a request.
using Request = rk512::test::HandRequest;

// A segment buffer, the server's record of the blocks, a fake controller and
// the engine over them. Lives on the heap: the segment is 57500 bytes.
struct Rig {
  alignas(64) std::array<unsigned char, shm::kSegmentSize> memory{};
  BlockTable blocks{};
  Logger log{false};
  FakeController controller;
  std::unique_ptr<JobEngine> engine;  // declared last: stopped first

  explicit Rig(HostBlocks* hosts = nullptr, Controller* other = nullptr,
               const MergeRules& merge = MergeRules{}) {
    for (int i = 0; i < shm::kBlockCount; ++i) block(i).auftr_art().store(shm::kNotAllocated);
    engine =
        std::make_unique<JobEngine>(view(), blocks, other ? *other : controller, log, hosts, merge);
  }
  explicit Rig(const MergeRules& merge) : Rig(nullptr, nullptr, merge) {}
  void unused_() {}
  ~Rig() {
    controller.release();
    engine.reset();
  }

  shm::SegmentView view() { return shm::SegmentView(memory.data()); }
  shm::BlockView block(int i) { return view().block(i); }
  rk512::server::BlockRecord& record(int i) { return blocks[static_cast<std::size_t>(i)]; }

  // What the core does on a grant: the record first, then the segment copy.
  void grant(int i, std::int32_t offset = 0, std::int32_t size = 4096) {
    record(i).owned = true;
    record(i).data_offset = offset;
    record(i).data_size = size;
    ++record(i).generation;
    block(i).data_offset().store(offset);
    block(i).data_size().store(size);
    block(i).auftr_stat().store(0);
    block(i).auftr_art().store(shm::kIdle);
  }

  // In the client's order: the fields, auftr_stat 0, the request code last.
  void post(int i, std::uint8_t code, const Request& r) {
    rk512::test::post_request(block(i), code, r);
  }

  unsigned char* buffer(int i) { return memory.data() + shm::kDataOffset + record(i).data_offset; }
  std::uint16_t word(int i, int k) {
    std::uint16_t w;
    std::memcpy(&w, buffer(i) + 2 * k, 2);
    return w;
  }
  void set_word(int i, int k, std::uint16_t w) { std::memcpy(buffer(i) + 2 * k, &w, 2); }

  // Passes at the clock value `now` until done holds (bounded).
  bool step_until(const std::function<bool()>& done, Clock::time_point now) {
    return rk512::test::wait_until(
        [&] {
          engine->step(now);
          return done();
        },
        kWait);
  }
  bool step_until(const std::function<bool()>& done) {
    return rk512::test::wait_until(
        [&] {
          engine->step(Clock::now());
          return done();
        },
        kWait);
  }
  // Passes at `now` for about ms milliseconds, for things that must not happen.
  void pump(Clock::time_point now, int ms) {
    const auto until = Clock::now() + milliseconds(ms);
    while (Clock::now() < until) {
      engine->step(now);
      rk512::test::sleep_ms(1);
    }
  }
  void pump(int ms) { pump(Clock::now(), ms); }
};

std::int8_t stat_of(Rig& rig, int i) {
  return rig.block(i).auftr_stat().load();
}
std::uint8_t art_of(Rig& rig, int i) {
  return rig.block(i).auftr_art().load();
}

bool is_transfer(std::uint8_t code) {
  return code != shm::kPoll;
}
bool reads_words(std::uint8_t code) {
  return code != shm::kWrite && code != shm::kWritePrio;
}

// ---- round trips and the order of the stores ---------------------------------

// Samples the block from another thread in the reverse order of the engine's
// stores (auftr_art, auftr_stat, then the data) and notes every state that a
// wrong order could show: auftr_art 0 before auftr_stat, a success in
// auftr_stat before the last data byte.
class OrderWatcher {
 public:
  OrderWatcher(shm::BlockView block, const unsigned char* last_byte, unsigned char expected_last,
               std::int8_t success, bool frees_block, bool checks_data)
      : thread_([=, this] {
          while (!stop_.load()) {
            const std::uint8_t art = block.auftr_art().load();
            const std::int8_t stat = block.auftr_stat().load();
            std::atomic_thread_fence(std::memory_order_seq_cst);
            const unsigned char last =
                std::atomic_ref<unsigned char>(const_cast<unsigned char&>(*last_byte)).load();
            if (frees_block && art == shm::kIdle && stat == 0)
              note("auftr_art 0 before auftr_stat");
            if (checks_data && stat == success && last != expected_last)
              note("auftr_stat set before the data");
          }
        }) {}
  ~OrderWatcher() { finish(); }
  std::string finish() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    return fault_;
  }

 private:
  void note(const char* what) {
    if (fault_.empty()) fault_ = what;
  }
  std::atomic<bool> stop_{false};
  std::string fault_;  // written by the watcher only, read after the join
  std::thread thread_;
};

TEST(JobEngineTransfer, RoundTripsStoreInOrderAndReportTheOutcome) {
  struct Row {
    const char* name;
    std::uint8_t code;
    ControllerStatus answer;
    std::int8_t expected_stat;
  };
  const Row rows[] = {
      {"fetch", shm::kFetch, {}, shm::kFetchDone},
      {"fetch prio", shm::kFetchPrio, {}, shm::kFetchDone},
      {"write", shm::kWrite, {}, shm::kWriteDone},
      {"write prio", shm::kWritePrio, {}, shm::kWriteDone},
      {"poll", shm::kPoll, {}, shm::kPollData},
      {"fetch, block missing", shm::kFetch, {0, 0x14}, shm::kFetchFailed},
      {"fetch, line error", shm::kFetch, {5, 0}, shm::kFetchFailed},
      {"write, cpu stop", shm::kWrite, {0, 0x2A}, shm::kWriteFailed},
      {"poll, block missing", shm::kPoll, {0, 0x14}, shm::kPollFailed},
  };
  constexpr int kRounds = 4;  // the watcher samples; more rounds, more chances to see a fault
  for (const Row& row : rows) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(std::string(row.name) + ", round " + std::to_string(round));
      auto rig = std::make_unique<Rig>();
      rig->grant(7, 512, 4096);
      rig->controller.answer(row.answer);
      const Request req{'X', 4711, 0, 2048, 10, 3, 2, 50};
      if (!reads_words(row.code))
        for (int k = 0; k < req.dwanz; ++k)
          rig->set_word(7, k, static_cast<std::uint16_t>(0xA000 + k));
      rig->block(7).stat3964().store(99);
      rig->block(7).stat512().store(99);
      const bool ok = row.answer.ok();
      const unsigned char* last = rig->buffer(7) + 2 * req.dwanz - 1;
      const unsigned char expected_last =
          static_cast<unsigned char>(word_for(0, req.dwanz - 1) >> 8);

      rig->post(7, row.code, req);
      OrderWatcher watcher(rig->block(7), last, expected_last, row.expected_stat,
                           is_transfer(row.code), reads_words(row.code) && ok);
      ASSERT_TRUE(rig->step_until([&] {
        return stat_of(*rig, 7) != 0 && (!is_transfer(row.code) || art_of(*rig, 7) == 0);
      }));
      EXPECT_EQ(watcher.finish(), "");

      const shm::BlockView b = rig->block(7);
      EXPECT_EQ(b.auftr_stat().load(), row.expected_stat);
      EXPECT_EQ(b.stat3964().load(), row.answer.stat3964);
      EXPECT_EQ(b.stat512().load(), row.answer.stat512);
      EXPECT_EQ(b.auftr_art().load(), is_transfer(row.code) ? shm::kIdle : shm::kPoll);
      EXPECT_EQ(b.server_lock().load(), 0);
      EXPECT_EQ(b.dwanz().load(), req.dwanz);
      EXPECT_EQ(rig->engine->busy(), !is_transfer(row.code));

      const auto calls = rig->controller.calls();
      ASSERT_GE(calls.size(), 1u);
      const DataAddress& a = calls[0].address;
      EXPECT_EQ(calls[0].write, !reads_words(row.code));
      EXPECT_EQ(a.dwtyp, 'X');
      EXPECT_EQ(a.dbnr, 4711);
      EXPECT_EQ(a.dwnr, 0);
      EXPECT_EQ(a.dwanz, 2048);
      EXPECT_EQ(a.kmbyte, 10);
      EXPECT_EQ(a.kmbit, 3);
      EXPECT_EQ(a.cpu_nr, 2);
      if (reads_words(row.code)) {
        // A failed read leaves the buffer alone.
        EXPECT_EQ(rig->word(7, 0), ok ? word_for(0, 0) : 0);
        EXPECT_EQ(rig->word(7, 2047), ok ? word_for(0, 2047) : 0);
      } else {
        ASSERT_EQ(calls[0].words.size(), 2048u);
        EXPECT_EQ(calls[0].words[0], 0xA000);
        EXPECT_EQ(calls[0].words[2047], 0xA000 + 2047);
      }
    }
  }
}

// ---- checks of the request -------------------------------------------------

TEST(JobEngineChecks, RequestsOutsideTheLimitsOrTheBufferAreRefused) {
  struct Row {
    const char* name;
    std::uint8_t code;
    Request req;
    std::int32_t buffer_size;
    std::int8_t expected_stat;  // 1, 2, 3: taken up and carried out
  };
  const Request base;
  auto with = [&](auto change) {
    Request r = base;
    change(r);
    return r;
  };
  const Row rows[] = {
      {"dwtyp d lower case", shm::kFetch, with([](Request& r) { r.dwtyp = 'd'; }), 4096,
       shm::kFetchFailed},
      {"dwtyp A", shm::kWrite, with([](Request& r) { r.dwtyp = 'A'; }), 4096, shm::kWriteFailed},
      {"dbnr 0", shm::kFetch, with([](Request& r) { r.dbnr = 0; }), 4096, shm::kFetchFailed},
      {"dbnr 1, poll", shm::kPoll, with([](Request& r) { r.dbnr = 1; }), 4096, shm::kPollFailed},
      {"dbnr 2 passes", shm::kFetch, with([](Request& r) { r.dbnr = 2; }), 4096, shm::kFetchDone},
      {"dwnr -1", shm::kFetchPrio, with([](Request& r) { r.dwnr = -1; }), 4096, shm::kFetchFailed},
      {"dwnr 256", shm::kWritePrio, with([](Request& r) { r.dwnr = 256; }), 4096,
       shm::kWriteFailed},
      {"dwanz 0", shm::kWrite, with([](Request& r) { r.dwanz = 0; }), 4096, shm::kWriteFailed},
      {"dwanz -1", shm::kFetch, with([](Request& r) { r.dwanz = -1; }), 4096, shm::kFetchFailed},
      {"dwanz huge", shm::kFetch, with([](Request& r) { r.dwanz = 0x7FFFFFFF; }), 49152,
       shm::kFetchFailed},
      {"dwnr 255 + dwanz 1793 passes", shm::kFetch, with([](Request& r) {
         r.dwnr = 255;
         r.dwanz = 1793;
       }),
       4096, shm::kFetchDone},
      {"dwnr 255 + dwanz 1794", shm::kFetch, with([](Request& r) {
         r.dwnr = 255;
         r.dwanz = 1794;
       }),
       4096, shm::kFetchFailed},
      {"10 words in 20 bytes pass", shm::kWrite, with([](Request& r) { r.dwanz = 10; }), 20,
       shm::kWriteDone},
      {"11 words in 20 bytes", shm::kWrite, with([](Request& r) { r.dwanz = 11; }), 20,
       shm::kWriteFailed},
      {"poll, 11 words in 20 bytes", shm::kPoll, with([](Request& r) { r.dwanz = 11; }), 20,
       shm::kPollFailed},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto rig = std::make_unique<Rig>();
    rig->grant(3, 0, row.buffer_size);
    rig->block(3).stat3964().store(99);
    rig->block(3).stat512().store(99);
    rig->post(3, row.code, row.req);
    ASSERT_TRUE(rig->step_until([&] { return stat_of(*rig, 3) != 0; }));
    rig->pump(20);  // a refused request must stay refused

    const shm::BlockView b = rig->block(3);
    EXPECT_EQ(b.auftr_stat().load(), row.expected_stat);
    EXPECT_EQ(b.server_lock().load(), 0);
    EXPECT_EQ(b.auftr_art().load(), row.code == shm::kPoll ? shm::kPoll : shm::kIdle);
    EXPECT_EQ(b.stat3964().load(), 0);
    if (row.expected_stat > 0) {
      EXPECT_EQ(rig->controller.started(), 1);
      EXPECT_EQ(b.stat512().load(), 0);
    } else {
      EXPECT_EQ(rig->controller.started(), 0);
      EXPECT_EQ(b.stat512().load(), 0x0C);
      EXPECT_FALSE(rig->engine->busy());
      // Refused once: the client's clearing is not answered again.
      b.auftr_stat().store(0);
      rig->pump(20);
      EXPECT_EQ(b.auftr_stat().load(), 0);
    }
  }
}

// Any process can write a block's data_offset and data_size: the engine
// goes by its own record.
TEST(JobEngineChecks, TheRecordDecidesWhereTheBufferIs) {
  struct Row {
    const char* name;
    std::uint8_t code;
    std::int32_t dwanz;
    std::int8_t expected_stat;
  };
  const Row rows[] = {
      {"fetch fills the recorded buffer", shm::kFetch, 128, 1},
      {"write takes the recorded buffer", shm::kWrite, 128, 2},
      {"a size beyond the record is refused", shm::kFetch, 129, shm::kFetchFailed},
  };
  constexpr std::int32_t kOffset = 512, kSize = 256;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto rig = std::make_unique<Rig>();
    rig->grant(5, kOffset, kSize);
    unsigned char* data = rig->memory.data() + shm::kDataOffset;
    std::memset(data, 0xEE, shm::kDataSize);
    for (int k = 0; k < row.dwanz && 2 * k < kSize; ++k)
      rig->set_word(5, k, static_cast<std::uint16_t>(k + 1));
    rig->block(5).data_offset().store(shm::kDataSize - 100);
    rig->block(5).data_size().store(0x7FFFFFFF);
    Request req;
    req.dwanz = row.dwanz;
    rig->post(5, row.code, req);
    ASSERT_TRUE(rig->step_until([&] { return stat_of(*rig, 5) != 0 && art_of(*rig, 5) == 0; }));

    EXPECT_EQ(stat_of(*rig, 5), row.expected_stat);
    for (std::int32_t i = 0; i < shm::kDataSize; ++i) {
      if (i >= kOffset && i < kOffset + kSize) continue;
      ASSERT_EQ(data[i], 0xEE) << "data area byte " << i;
    }
    if (row.code == shm::kFetch && row.expected_stat == 1) {
      EXPECT_EQ(rig->word(5, 0), word_for(0, 0));
      EXPECT_EQ(rig->word(5, 127), word_for(0, 127));
    }
    if (row.code == shm::kWrite) {
      const auto calls = rig->controller.calls();
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].words[0], 1);
      EXPECT_EQ(calls[0].words[127], 128);
    }
  }
}

// ---- the lock handshake ------------------------------------------------------

TEST(JobEngineLock, NothingIsTouchedWhileTheClientHoldsTheBlock) {
  auto rig = std::make_unique<Rig>();
  rig->grant(2, 0, 64);
  Request req;
  req.dwanz = 4;

  // Take-up waits for the client's flag to drop.
  rig->post(2, shm::kFetch, req);
  rig->block(2).client_lock().store(1);
  std::array<unsigned char, shm::kBlockSize> before{};
  std::memcpy(before.data(), rig->block(2).address(), before.size());
  rig->pump(30);
  EXPECT_EQ(rig->controller.started(), 0);
  EXPECT_EQ(std::memcmp(before.data(), rig->block(2).address(), before.size()), 0);
  rig->block(2).client_lock().store(0);
  ASSERT_TRUE(rig->step_until([&] { return stat_of(*rig, 2) == 1 && art_of(*rig, 2) == 0; }));

  // Delivery too: the job has run, its result waits.
  rig->controller.hold();
  rig->post(2, shm::kFetch, req);
  ASSERT_TRUE(rig->step_until([&] { return rig->controller.started() == 2; }));
  rig->block(2).client_lock().store(1);
  std::memcpy(before.data(), rig->block(2).address(), before.size());
  rig->controller.release();
  ASSERT_TRUE(rk512::test::wait_until([&] { return rig->controller.returned() == 2; }, kWait));
  rig->pump(30);
  EXPECT_EQ(std::memcmp(before.data(), rig->block(2).address(), before.size()), 0);
  EXPECT_EQ(rig->word(2, 0), word_for(0, 0)) << "buffer written while the client held it";
  EXPECT_TRUE(rig->engine->busy());
  rig->block(2).client_lock().store(0);
  ASSERT_TRUE(rig->step_until([&] { return stat_of(*rig, 2) == 1 && art_of(*rig, 2) == 0; }));
  EXPECT_EQ(rig->word(2, 0), word_for(1, 0));
  EXPECT_EQ(rig->block(2).server_lock().load(), 0);
}

// ---- order of the jobs -------------------------------------------------------

TEST(JobEngineQueue, PriorityRequestsOvertakeWaitingNormalOnes) {
  auto rig = std::make_unique<Rig>();
  for (int i = 0; i < 4; ++i) rig->grant(i, 512 * i, 512);
  auto request_for = [](int i) {
    Request r;
    r.dbnr = static_cast<std::uint16_t>(10 + i);
    return r;
  };
  rig->controller.hold();
  rig->post(0, shm::kFetch, request_for(0));
  ASSERT_TRUE(rig->step_until([&] { return rig->controller.started() == 1; }));
  // Found in one pass: by block index.
  rig->post(3, shm::kFetch, request_for(3));
  rig->post(1, shm::kWrite, request_for(1));
  rig->engine->step(Clock::now());
  // Later, but with priority.
  rig->post(2, shm::kFetchPrio, request_for(2));
  rig->engine->step(Clock::now());
  rig->controller.release();
  ASSERT_TRUE(rig->step_until([&] {
    for (int i = 0; i < 4; ++i)
      if (art_of(*rig, i) != 0) return false;
    return true;
  }));

  const auto calls = rig->controller.calls();
  ASSERT_EQ(calls.size(), 4u);
  const int expected[] = {10, 12, 11, 13};
  for (int n = 0; n < 4; ++n)
    EXPECT_EQ(calls[static_cast<std::size_t>(n)].address.dbnr, expected[n]) << "job " << n;
  for (int i = 0; i < 4; ++i) EXPECT_GT(stat_of(*rig, i), 0) << "block " << i;
}

// ---- removal during a job ----------------------------------------------------

TEST(JobEngineRemoval, LateResultsNeverReachABlockGivenAwayMeanwhile) {
  struct Row {
    const char* name;
    bool seen_free;  // the engine passes once while the blocks are free
  };
  const Row rows[] = {{"removal seen, then the regrant", true}, {"regrant seen alone", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto rig = std::make_unique<Rig>();
    rig->grant(0, 0, 64);
    rig->grant(1, 64, 64);
    Request req;
    req.dwanz = 8;
    rig->controller.hold();
    rig->post(0, shm::kFetch, req);
    ASSERT_TRUE(rig->step_until([&] { return rig->controller.started() == 1; }));
    rig->post(1, shm::kWrite, req);
    rig->engine->step(Clock::now());  // queued behind the running job

    // Both blocks removed; block 0 goes to a new client at once.
    for (int i = 0; i < 2; ++i) {
      rig->record(i).owned = false;
      ++rig->record(i).generation;
      rig->block(i).auftr_art().store(shm::kNotAllocated);
    }
    if (row.seen_free) rig->engine->step(Clock::now());
    // The new owner posts the same request at once.
    rig->grant(0, 0, 64);
    rig->post(0, shm::kFetch, req);
    // The engine looks (again, in the first row): block 1 gone, block 0
    // owned again.
    rig->engine->step(Clock::now());
    rig->controller.release();
    ASSERT_TRUE(rig->step_until([&] { return stat_of(*rig, 0) == 1 && art_of(*rig, 0) == 0; }));

    EXPECT_EQ(rig->word(0, 0), word_for(1, 0)) << "the late result reached the new owner";
    const auto calls = rig->controller.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_FALSE(calls[1].write) << "the queued job of the removed block ran";
    EXPECT_FALSE(rig->engine->busy());
  }
}

// The client may write its removal code over a running job before the core
// has seen it: the late result must neither land nor undo the removal.
TEST(JobEngineRemoval, ARemovalCodeOverARunningJobStays) {
  auto rig = std::make_unique<Rig>();
  rig->grant(0, 0, 64);
  Request req;
  req.dwanz = 8;
  rig->controller.hold();
  rig->post(0, shm::kFetch, req);
  ASSERT_TRUE(rig->step_until([&] { return rig->controller.started() == 1; }));
  rig->block(0).auftr_art().store(shm::kRemove);
  rig->controller.release();
  ASSERT_TRUE(rk512::test::wait_until([&] { return rig->controller.returned() == 1; }, kWait));
  rig->pump(30);
  EXPECT_EQ(art_of(*rig, 0), shm::kRemove);
  EXPECT_EQ(stat_of(*rig, 0), 0);
  EXPECT_EQ(rig->word(0, 0), 0);
  EXPECT_EQ(rig->block(0).server_lock().load(), 0);
  EXPECT_FALSE(rig->engine->busy());
}

// A client that gives up on its running job (its block released and
// reclaimed, or a removal code written over the request) has the job
// withdrawn from the controller, which looks at it at once; a job of
// another block that runs later is left alone.
TEST(JobEngineRemoval, AJobWhoseClientGaveUpIsWithdrawnFromTheController) {
  struct Row {
    const char* name;
    bool released;  // else a removal code over the request
  };
  for (const Row& row : {Row{"block released", true}, Row{"removal code written", false}}) {
    SCOPED_TRACE(row.name);
    auto rig = std::make_unique<Rig>();
    rig->grant(0, 0, 64);
    rig->grant(1, 64, 64);
    Request req;
    req.dwanz = 8;
    rig->controller.hold();
    rig->post(0, shm::kFetch, req);
    ASSERT_TRUE(rig->step_until([&] { return rig->controller.started() == 1; }));
    rig->post(1, shm::kFetch, req);
    rig->engine->step(Clock::now());
    EXPECT_FALSE(rig->controller.given_up(0));
    if (row.released) {
      rig->record(0).owned = false;
      ++rig->record(0).generation;
      rig->block(0).auftr_art().store(shm::kNotAllocated);
    } else {
      rig->block(0).auftr_art().store(shm::kRemove);
    }
    rig->engine->step(Clock::now());
    EXPECT_TRUE(rig->controller.given_up(0));
    EXPECT_EQ(rig->controller.withdrawals(), 1);
    rig->controller.release();
    ASSERT_TRUE(rig->step_until([&] { return stat_of(*rig, 1) == 1; }));
    EXPECT_FALSE(rig->controller.given_up(1)) << "the other block's job was withdrawn";
    EXPECT_EQ(rig->controller.withdrawals(), 1);
  }
}

// ---- stopping ------------------------------------------------------------------

// At shutdown a job's result has nowhere to go: stopping the engine cancels
// the job on the controller instead of waiting for it.
TEST(JobEngineStop, StoppingCancelsTheJobInFlight) {
  auto rig = std::make_unique<Rig>();
  rig->grant(0, 0, 64);
  rig->controller.hold();
  rig->post(0, shm::kFetch, Request{});
  ASSERT_TRUE(rig->step_until([&] { return rig->controller.started() == 1; }));
  auto stopped = std::async(std::launch::async, [&] { rig->engine.reset(); });
  const bool in_time = stopped.wait_for(milliseconds(kWait)) == std::future_status::ready;
  if (!in_time) rig->controller.release();  // lets the join end
  stopped.wait();
  EXPECT_TRUE(in_time) << "the engine waited for the held job";
  EXPECT_EQ(rig->controller.returned(), 1);
}

// ---- waking the main loop ----------------------------------------------------

// The main loop sleeps between steps: the engine names when it needs the next
// one, and a finished job rings the wake word, so that its result does not
// wait for the next timer.
TEST(JobEngineWake, NamesItsNextStepAndRingsWhenAJobFinishes) {
  MergeRules merge;
  merge.window = milliseconds(10);
  auto rig = std::make_unique<Rig>(merge);
  rig->grant(1, 0, 64);
  rig->grant(2, 64, 64);
  const milliseconds retry(3);
  const Clock::time_point t0 = Clock::now();
  auto due = [&](Clock::time_point now) { return rig->engine->next_step_due(now, retry); };
  const shm::Field<std::uint32_t> wake = rig->view().wake_word();
  EXPECT_EQ(due(t0), Clock::time_point::max()) << "nothing to do";

  const std::uint32_t rung = wake.load();
  rig->post(1, shm::kFetch, Request{});
  rig->engine->step(t0);
  ASSERT_TRUE(rk512::test::wait_until([&] { return rig->controller.returned() == 1; }, kWait));
  EXPECT_TRUE(rk512::test::wait_until([&] { return wake.load() != rung; }, kWait))
      << "a finished job did not ring";
  rig->block(1).client_lock().store(1);
  rig->engine->step(t0);
  EXPECT_EQ(due(t0), t0 + retry) << "a result held back by the client's flag";
  rig->block(1).client_lock().store(0);
  ASSERT_TRUE(rig->step_until([&] { return stat_of(*rig, 1) == 1; }, t0));
  EXPECT_EQ(due(t0), Clock::time_point::max());

  rig->post(2, shm::kWrite, Request{});
  rig->block(2).client_lock().store(1);
  rig->engine->step(t0);
  EXPECT_EQ(due(t0), t0 + retry) << "a request held back by the client's flag";
  rig->block(2).client_lock().store(0);
  ASSERT_TRUE(rig->step_until([&] { return stat_of(*rig, 2) == 2; }, t0));

  // A poll: its slots, in the phase of its take-up, each read queued the
  // merge window before its slot and made at the slot.
  Request poll;
  poll.raster = 50;
  rig->post(2, shm::kPoll, poll);
  rig->engine->step(t0);
  ASSERT_TRUE(rk512::test::wait_until([&] { return rig->controller.returned() == 3; }, kWait));
  ASSERT_TRUE(rig->step_until([&] { return stat_of(*rig, 2) == 3; }, t0));
  rig->block(2).auftr_stat().store(0);
  EXPECT_EQ(due(t0), t0 + milliseconds(40));
  rig->pump(t0 + milliseconds(40), 20);
  EXPECT_EQ(rig->controller.started(), 3) << "read before its slot";
  EXPECT_EQ(due(t0 + milliseconds(40)), t0 + milliseconds(50));
  rig->engine->step(t0 + milliseconds(120));
  EXPECT_EQ(due(t0 + milliseconds(120)), t0 + milliseconds(140));
  rig->block(2).auftr_art().store(shm::kRemove);  // the client gives the poll up
  rig->engine->step(t0 + milliseconds(120));
  EXPECT_EQ(due(t0 + milliseconds(120)), Clock::time_point::max());
}

// ---- polls -------------------------------------------------------------------

TEST(JobEnginePoll, ReadsKeepTheirPhaseAndWaitForTheClient) {
  auto rig = std::make_unique<Rig>();
  rig->grant(4, 0, 64);
  Request req;
  req.dwanz = 4;
  req.raster = 100;
  const Clock::time_point t0 = Clock::now();
  auto at = [&](int ms) { return t0 + milliseconds(ms); };
  auto set_delivered = [&](int ms, int call) {
    return rig->step_until([&] { return stat_of(*rig, 4) == 3; }, at(ms)) &&
           rig->word(4, 0) == word_for(call, 0) && rig->word(4, 3) == word_for(call, 3);
  };
  auto client_takes_set = [&] { rig->block(4).auftr_stat().store(0); };

  rig->post(4, shm::kPoll, req);
  EXPECT_TRUE(set_delivered(0, 0)) << "the first read comes at once";
  client_takes_set();
  rig->pump(at(99), 20);
  EXPECT_EQ(rig->controller.started(), 1) << "read before its slot";
  EXPECT_TRUE(set_delivered(100, 1));
  client_takes_set();
  // The slots at 200 and 300 passed unseen: one read, and the phase stays.
  EXPECT_TRUE(set_delivered(350, 2));
  client_takes_set();
  rig->pump(at(399), 20);
  EXPECT_EQ(rig->controller.started(), 3);
  EXPECT_TRUE(set_delivered(400, 3));

  // Not taken by the client: the next read gives no set.
  ASSERT_TRUE(rig->step_until([&] { return rig->controller.returned() == 5; }, at(500)));
  rig->pump(at(500), 20);
  EXPECT_EQ(rig->word(4, 0), word_for(3, 0)) << "set written over one not yet taken";
  client_takes_set();
  rig->pump(at(599), 20);
  EXPECT_EQ(stat_of(*rig, 4), 0) << "a held-back set delivered between slots";
  EXPECT_TRUE(set_delivered(600, 5));
  EXPECT_TRUE(rig->engine->busy());

  // The client gives the poll up.
  rig->block(4).auftr_art().store(shm::kRemove);
  rig->pump(at(700), 20);
  EXPECT_EQ(rig->controller.started(), 6);
  EXPECT_FALSE(rig->engine->busy());
  EXPECT_EQ(rig->block(4).server_lock().load(), 0);
}

TEST(JobEnginePoll, RasterBelowTenMillisecondsIsTakenAsTen) {
  const std::int32_t rasters[] = {9, 1, 0, -1, -100000};
  for (const std::int32_t raster : rasters) {
    SCOPED_TRACE("raster " + std::to_string(raster));
    auto rig = std::make_unique<Rig>();
    rig->grant(0, 0, 64);
    Request req;
    req.raster = raster;
    const Clock::time_point t0 = Clock::now();
    rig->post(0, shm::kPoll, req);
    ASSERT_TRUE(rig->step_until([&] { return stat_of(*rig, 0) == 3; }, t0));
    rig->block(0).auftr_stat().store(0);
    rig->pump(t0 + milliseconds(9), 20);
    EXPECT_EQ(rig->controller.started(), 1);
    ASSERT_TRUE(rig->step_until([&] { return stat_of(*rig, 0) == 3; }, t0 + milliseconds(10)));
    EXPECT_EQ(rig->controller.started(), 2);
  }
}

// ---- one read for many clients ---------------------------------------------------

// Eight polls of one range at one raster, started at different moments: from
// the first slot after the last take-up, one controller read per raster, and
// each client's set whole (every word from that read) and fresh (from a read
// after its previous set was taken).
TEST(JobEngineMerge, PollsOfOneRangeShareOneReadPerRaster) {
  auto rig = std::make_unique<Rig>();
  constexpr int kClients = 8;
  Request req;
  req.dwanz = 8;
  req.raster = 100;
  const Clock::time_point t0 = Clock::now();
  auto at = [&](int ms) { return t0 + milliseconds(ms); };
  for (int i = 0; i < kClients; ++i) rig->grant(i, 128 * i, 128);
  // Whole: the set holds the words of one read; returns its number.
  auto set_of = [&](int i) {
    const int call = (rig->word(i, 0) >> 11) - 1;
    for (int k = 0; k < 8; ++k)
      if (rig->word(i, k) != word_for(call, k)) return -1;
    return call;
  };

  rig->post(0, shm::kPoll, req);
  ASSERT_TRUE(rig->step_until([&] { return stat_of(*rig, 0) == 3; }, at(0)));
  rig->block(0).auftr_stat().store(0);
  for (int i = 1; i < kClients; ++i) {
    rig->post(i, shm::kPoll, req);
    rig->pump(at(10 * i), 5);
  }
  EXPECT_EQ(rig->controller.started(), 1) << "a joining poll read on its own";

  std::vector<int> last(kClients, 0);
  for (int slot = 1; slot <= 3; ++slot) {
    SCOPED_TRACE("slot " + std::to_string(slot));
    ASSERT_TRUE(rig->step_until(
        [&] {
          for (int i = 0; i < kClients; ++i)
            if (stat_of(*rig, i) != 3) return false;
          return true;
        },
        at(100 * slot)));
    EXPECT_EQ(rig->controller.started(), 1 + slot);
    for (int i = 0; i < kClients; ++i) {
      const int call = set_of(i);
      EXPECT_EQ(call, slot) << "client " << i;
      EXPECT_GT(call, last[static_cast<std::size_t>(i)]) << "client " << i << ": a stale set";
      last[static_cast<std::size_t>(i)] = call;
      rig->block(i).auftr_stat().store(0);
    }
    rig->pump(at(100 * slot + 40), 5);
    EXPECT_EQ(rig->controller.started(), 1 + slot) << "read before the window";
  }
  for (const auto& call : rig->controller.calls()) EXPECT_EQ(call.address.dwanz, 8);
}

// Fetches of pieces of one range queued together: one read of the range,
// each client given its own piece of it; a write queued between them on a
// piece keeps that piece out.
TEST(JobEngineMerge, FetchesQueuedTogetherShareOneRead) {
  auto rig = std::make_unique<Rig>();
  for (int i = 0; i <= 9; ++i) rig->grant(i, 128 * i, 128);
  rig->controller.hold();
  rig->post(9, shm::kFetch, Request{});  // holds the controller
  ASSERT_TRUE(rig->step_until([&] { return rig->controller.started() == 1; }));
  // Queued in this order (each step takes blocks up by index): pieces 0 to
  // 3, the write on piece 6, pieces 4 to 7.
  auto block_of = [](int piece) { return piece < 4 ? piece : piece + 1; };
  auto post_pieces = [&](int first, int last) {
    for (int i = first; i <= last; ++i) {
      Request piece;
      piece.dwnr = 8 * i;
      piece.dwanz = 8;
      rig->post(block_of(i), shm::kFetch, piece);
    }
    rig->engine->step(Clock::now());
  };
  post_pieces(0, 3);
  Request w;
  w.dwnr = 50;
  w.dwanz = 2;
  rig->post(4, shm::kWrite, w);
  rig->engine->step(Clock::now());
  post_pieces(4, 7);
  rig->controller.release();
  ASSERT_TRUE(rig->step_until([&] {
    for (int i = 0; i <= 9; ++i)
      if (art_of(*rig, i) != shm::kIdle) return false;
    return true;
  }));
  const auto calls = rig->controller.calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[1].address.dwnr, 0);
  EXPECT_EQ(calls[1].address.dwanz, 64) << "pieces 0 to 5 and 7 (read for 6 too)";
  EXPECT_TRUE(calls[2].write);
  EXPECT_EQ(calls[3].address.dwnr, 48);
  EXPECT_EQ(calls[3].address.dwanz, 8) << "piece 6 after the write";
  for (int i = 0; i < 8; ++i) {
    const int call = i == 6 ? 3 : 1;
    const int offset = 8 * i - calls[static_cast<std::size_t>(call)].address.dwnr;
    for (int k = 0; k < 8; ++k)
      EXPECT_EQ(rig->word(block_of(i), k), word_for(call, offset + k))
          << "piece " << i << " word " << k;
  }
}

}  // namespace

// ---- host blocks ------------------------------------------------------------

namespace host {

constexpr std::uint8_t kFlagByte = 10;
constexpr std::uint8_t kFlagBit = 2;
const auto kNow = std::chrono::system_clock::time_point{} + std::chrono::hours(1);

std::unique_ptr<HostBlocks> open(const char* list = "D300,X5") {
  std::string error;
  auto blocks = HostBlocks::open(list, "", &error);
  EXPECT_TRUE(blocks) << error;
  return blocks;
}

std::vector<std::uint16_t> set_of(std::uint16_t seq, int n = 4) {
  std::vector<std::uint16_t> words(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i)
    words[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(seq * 16 + i);
  return words;
}

HostOutcome send(HostBlocks& blocks, std::uint16_t seq, bool flag = true) {
  return blocks
      .controller_send('D', 300, 0, set_of(seq), flag ? kFlagByte : 255, flag ? kFlagBit : 15, kNow)
      .outcome;
}

Request request(bool flag, std::uint16_t db = 300) {
  Request r{'D', db, 0, 4, 255, 15, 0, 20};
  if (flag) {
    r.kmbyte = kFlagByte;
    r.kmbit = kFlagBit;
  }
  return r;
}

}  // namespace host

// Fetches and writes of a host block never reach the controller; one that
// names a flag waits for it (fetch) or clears it (write).
TEST(JobEngineHost, FetchesAndWritesWithAndWithoutAFlag) {
  struct Row {
    const char* name;
    std::uint8_t code;
    bool flag;
    bool flag_set_before;  // the controller has delivered before the request
    bool waits;            // no result until the controller sends
    bool flag_after;
  };
  const Row rows[] = {
      {"fetch, flag, not yet sent", shm::kFetch, true, false, true, false},
      {"fetch prio, flag, already sent", shm::kFetchPrio, true, true, false, false},
      {"fetch, no flag", shm::kFetch, false, false, false, false},
      {"fetch, no flag, flag set stays", shm::kFetch, false, true, false, true},
      {"write, flag", shm::kWrite, true, true, false, false},
      {"write, no flag, flag set stays", shm::kWritePrio, false, true, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto blocks = host::open();
    auto rig = std::make_unique<Rig>(blocks.get());
    rig->grant(3, 0, 64);
    if (row.flag_set_before) {
      ASSERT_EQ(host::send(*blocks, 1), HostOutcome::kDone);
    }
    const bool write = !reads_words(row.code);
    if (write)
      for (int k = 0; k < 4; ++k) rig->set_word(3, k, static_cast<std::uint16_t>(0xB000 + k));
    rig->post(3, row.code, host::request(row.flag));
    const std::int8_t done = write ? shm::kWriteDone : shm::kFetchDone;
    if (row.waits) {
      rig->pump(30);
      EXPECT_EQ(stat_of(*rig, 3), 0) << "delivered before the flag was set";
      EXPECT_TRUE(rig->engine->busy());
      ASSERT_EQ(host::send(*blocks, 1), HostOutcome::kDone);
    }
    ASSERT_TRUE(rig->step_until([&] { return stat_of(*rig, 3) == done && art_of(*rig, 3) == 0; }));
    EXPECT_EQ(rig->block(3).stat512().load(), 0);
    EXPECT_EQ(blocks->flag_set(host::kFlagByte, host::kFlagBit), row.flag_after);
    EXPECT_EQ(rig->controller.started(), 0) << "a host block's job went to the controller";
    EXPECT_FALSE(rig->engine->busy());
    std::vector<std::uint16_t> now(4);
    ASSERT_TRUE(blocks->client_fetch('D', 300, 0, now, 255, 15).done());
    if (write) {
      EXPECT_EQ(now[0], 0xB000);
      EXPECT_EQ(now[3], 0xB003);
    } else {
      const std::uint16_t expected_first =
          row.flag_set_before || row.waits ? host::set_of(1)[0] : 0;
      EXPECT_EQ(rig->word(3, 0), expected_first);
      EXPECT_EQ(rig->word(3, 3), row.flag_set_before || row.waits ? host::set_of(1)[3] : 0);
    }
  }
}

// A fetch that waits for its flag is in no queue: another client's job on
// the controller and on a host block go by, and when its client gives up
// the flag is left as the controller sets it.
TEST(JobEngineHost, AWaitingFetchHoldsUpNoOneAndGivingUpLeavesTheFlag) {
  auto blocks = host::open();
  auto rig = std::make_unique<Rig>(blocks.get());
  rig->grant(1, 0, 64);
  rig->grant(2, 64, 64);
  rig->grant(3, 128, 64);
  rig->post(1, shm::kFetch, host::request(true));
  rig->pump(10);
  rig->controller.hold();
  rig->post(2, shm::kFetch, Request{});
  ASSERT_TRUE(rk512::test::wait_until(
      [&] {
        rig->engine->step(Clock::now());
        return rig->controller.started() == 1;
      },
      kWait));
  rig->post(3, shm::kFetch, host::request(false));
  EXPECT_TRUE(rig->step_until([&] { return stat_of(*rig, 3) == shm::kFetchDone; }))
      << "a host fetch waited behind the controller";
  rig->controller.release();
  ASSERT_TRUE(rig->step_until([&] { return stat_of(*rig, 2) == shm::kFetchDone; }));
  EXPECT_EQ(stat_of(*rig, 1), 0);

  // The client of block 1 gives up (its timeout passed): it removes the request.
  rig->block(1).auftr_art().store(shm::kRemove);
  rig->pump(10);
  EXPECT_FALSE(rig->engine->busy());
  ASSERT_EQ(host::send(*blocks, 7), HostOutcome::kDone);
  rig->pump(30);
  EXPECT_TRUE(blocks->flag_set(host::kFlagByte, host::kFlagBit)) << "the data set was taken";
  EXPECT_EQ(rig->word(1, 0), 0);
  EXPECT_EQ(host::send(*blocks, 8), HostOutcome::kRefused) << "the set waits for the next client";
}

// One data set per controller SEND, whatever the interleaving: the
// controller is refused (0x32) while a set waits, none is lost, none handed
// twice. Without a flag, the words at the raster.
TEST(JobEngineHost, AFlaggedPollHandsEachSendOnce) {
  auto blocks = host::open();
  auto rig = std::make_unique<Rig>(blocks.get());
  rig->grant(6, 0, 64);
  rig->post(6, shm::kPoll, host::request(true));
  constexpr int kSets = 40;
  std::vector<int> taken;
  int sent = 0;
  int refused = 0;
  unsigned seed = 12345;
  auto next = [&] { return (seed = seed * 1103515245u + 12345u) >> 16; };
  const Clock::time_point t0 = Clock::now();
  for (int round = 0; round < 20000 && static_cast<int>(taken.size()) < kSets; ++round) {
    switch (next() % 3) {
      case 0:
        if (sent < kSets) {
          const auto r =
              blocks->controller_send('D', 300, 0, host::set_of(static_cast<std::uint16_t>(sent)),
                                      host::kFlagByte, host::kFlagBit, host::kNow);
          if (r.done()) ++sent;
          if (r.outcome == HostOutcome::kRefused) {
            EXPECT_EQ(r.error, 0x32);
            ++refused;
          }
        }
        break;
      case 1:
        rig->engine->step(t0);  // no slot passes: only the flag hands sets
        break;
      case 2:
        if (stat_of(*rig, 6) == shm::kPollData) {
          const std::uint16_t w0 = rig->word(6, 0);
          EXPECT_EQ(rig->word(6, 3), w0 + 3) << "torn set";
          taken.push_back(w0 / 16);
          rig->block(6).auftr_stat().store(0);
        }
        break;
    }
  }
  ASSERT_EQ(static_cast<int>(taken.size()), kSets);
  for (int i = 0; i < kSets; ++i) EXPECT_EQ(taken[static_cast<std::size_t>(i)], i);
  EXPECT_GT(refused, 0) << "the interleaving never found a set waiting";
  EXPECT_EQ(rig->controller.started(), 0);

  // A set not taken: the flag stays, the controller is refused.
  ASSERT_EQ(host::send(*blocks, 100), HostOutcome::kDone);
  ASSERT_TRUE(rig->step_until([&] { return stat_of(*rig, 6) == shm::kPollData; }, t0));
  ASSERT_EQ(host::send(*blocks, 101), HostOutcome::kDone) << "taking the set clears the flag";
  rig->pump(t0, 20);
  EXPECT_EQ(host::send(*blocks, 102), HostOutcome::kRefused);
  EXPECT_EQ(rig->word(6, 0), 100 * 16);

  // Without a flag: at the raster, whatever the flags.
  rig->block(6).auftr_art().store(shm::kRemove);
  rig->pump(t0, 10);
  rig->block(6).auftr_art().store(shm::kIdle);
  rig->block(6).auftr_stat().store(0);
  rig->post(6, shm::kPoll, host::request(false));
  const Clock::time_point t1 = Clock::now();
  ASSERT_TRUE(rig->step_until([&] { return stat_of(*rig, 6) == shm::kPollData; }, t1));
  EXPECT_EQ(rig->word(6, 0), 101 * 16) << "the block's words as they are";
  rig->block(6).auftr_stat().store(0);
  rig->pump(t1 + milliseconds(19), 20);
  EXPECT_EQ(stat_of(*rig, 6), 0) << "a set between slots";
  ASSERT_TRUE(
      rig->step_until([&] { return stat_of(*rig, 6) == shm::kPollData; }, t1 + milliseconds(20)));
  EXPECT_TRUE(blocks->flag_set(host::kFlagByte, host::kFlagBit));
}

// With the simulation: a host block shadows the simulation's block of the
// same number, and one above 255 is reached, which the simulation refuses.
TEST(JobEngineHost, HostBlocksShadowTheSimulation) {
  std::string error;
  auto sim = rk512::server::make_sim_controller(rk512::server::SimOptions{}, &error);
  ASSERT_TRUE(sim) << error;
  auto blocks = host::open("D20,D300");
  ASSERT_EQ(blocks->client_write('D', 20, 0, host::set_of(5), 255, 15).outcome, HostOutcome::kDone);
  ASSERT_EQ(host::send(*blocks, 6, false), HostOutcome::kDone);
  struct Row {
    std::uint16_t db;
    std::uint16_t first;  // the word 0 fetched
    std::uint8_t stat512;
  };
  const Row rows[] = {{20, 5 * 16, 0}, {21, 0, 0}, {300, 6 * 16, 0}, {301, 0, 0x0C}};
  auto rig = std::make_unique<Rig>(blocks.get(), sim.get());
  rig->grant(0, 0, 64);
  for (const Row& row : rows) {
    SCOPED_TRACE("D" + std::to_string(row.db));
    rig->set_word(0, 0, 0xFFFF);
    rig->post(0, shm::kFetch, host::request(false, row.db));
    ASSERT_TRUE(rig->step_until([&] { return stat_of(*rig, 0) != 0 && art_of(*rig, 0) == 0; }));
    EXPECT_EQ(rig->block(0).stat512().load(), row.stat512);
    if (row.stat512 == 0) {
      EXPECT_EQ(rig->word(0, 0), row.first);
    }
    rig->block(0).auftr_stat().store(0);
  }
}
