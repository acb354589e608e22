// The step machines of write, fetch and poll: the order of their operations
// on the block, their naps and trace lines, the entry fields they leave, and
// how they end on timeouts, shutdowns and error answers.
//
// Moments between two steps without a nap cannot be hit from another process
// reliably; those tests run a scripted server inside the look seam, which
// acts at the N-th look at server_lock and logs what the client did between
// two looks. The other tests run a stand-in server in a forked process.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "client_internal.h"
#include "client_seams.h"
#include "job_steps.h"
#include "transfer_helpers.h"

namespace rk512::test {
namespace {

using Clock = std::chrono::steady_clock;
using rk512::test::ms_since;

constexpr int kBlock = 3;
constexpr std::int32_t kOffset = 1000;
constexpr std::int32_t kSize = 4096;
constexpr int kWords = 10;
constexpr std::uint8_t kHandOverStat3964 = 0x07, kHandOverStat512 = 0x08;
constexpr std::uint8_t kEndStat3964 = 0x11, kEndStat512 = 0x22;

std::array<std::uint16_t, kWords> words_from(std::uint16_t first) {
  std::array<std::uint16_t, kWords> w{};
  for (int i = 0; i < kWords; ++i) w[i] = static_cast<std::uint16_t>(first + i);
  return w;
}
const auto kCallerWords = words_from(0x0100);  // what the caller writes
const auto kFirstSet = words_from(0x1000);     // the block's words at first
const auto kFreshSet = words_from(0x2000);     // written when the server drops its flag
const auto kScribble = words_from(0xDE00);     // written while the server holds its flag

// ---- a scripted server inside the look seam ---------------------------------

struct SeamServer {
  shm::BlockView block{nullptr};
  const unsigned char* server_stat = nullptr;
  std::uint16_t* data = nullptr;
  std::string log;
  int server_lock_looks = 0;
  int raise_at = 0;              // raise server_lock (and scribble the buffer) before this look
  int drop_at = 0;               // drop it (and write a fresh set) before this look
  std::int8_t error_answer = 0;  // answer fetch and write with this instead
  bool shutdown_when_client_flag_up = false;
  int shutdown_after_lock_looks = 0;  // report a shutdown once server_lock was seen this often
  // Wipe the block as a restarted server does, at the wipe_at-th look after
  // the wipe_after-th look at wipe_field (0: at that look itself).
  const unsigned char* wipe_field = nullptr;
  int wipe_after = 0;
  int wipe_at = 0;
  int field_looks = 0;
  int looks_since = 0;
  // what the client had written at the previous look
  std::uint8_t client_lock = 0, auftr_art = 0;
  std::array<unsigned char, 22> request{};  // bytes 6..23 and the raster
  std::array<std::uint16_t, kWords> words{};
};
SeamServer seam;

std::array<unsigned char, 22> request_bytes() {
  std::array<unsigned char, 22> r{};
  std::memcpy(r.data(), seam.block.address() + shm::blk::kDwtyp, 18);
  std::memcpy(r.data() + 18, seam.block.address() + shm::blk::kRaster, 4);
  return r;
}
std::array<std::uint16_t, kWords> buffer_words() {
  std::array<std::uint16_t, kWords> w{};
  std::memcpy(w.data(), seam.data, sizeof w);
  return w;
}
void put_words(const std::array<std::uint16_t, kWords>& w) {
  std::memcpy(seam.data, w.data(), sizeof w);
}
void remember_client_state() {
  seam.client_lock = seam.block.client_lock().load();
  seam.auftr_art = seam.block.auftr_art().load();
  seam.request = request_bytes();
  seam.words = buffer_words();
}

void log_client_stores() {
  const std::uint8_t cl = seam.block.client_lock().load();
  if (cl != seam.client_lock) seam.log += cl != 0 ? "c1 " : "c0 ";
  if (buffer_words() != seam.words) seam.log += "W ";
  if (request_bytes() != seam.request) seam.log += "F ";
  const std::uint8_t art = seam.block.auftr_art().load();
  if (art != seam.auftr_art) seam.log += "R" + std::to_string(art) + " ";
}

void answer_request() {
  const std::uint8_t art = seam.block.auftr_art().load();
  const bool fetch = art == shm::kFetch || art == shm::kFetchPrio;
  const bool write = art == shm::kWrite || art == shm::kWritePrio;
  if (!fetch && !write) return;
  if (fetch && seam.error_answer == 0) put_words(kFirstSet);
  seam.block.stat3964().store(kEndStat3964);
  seam.block.stat512().store(kEndStat512);
  std::int8_t answer = fetch ? shm::kFetchDone : shm::kWriteDone;
  if (seam.error_answer != 0) answer = seam.error_answer;
  seam.block.auftr_stat().store(answer);
  seam.block.auftr_art().store(shm::kIdle);
}

void wipe_block() {
  seam.block.auftr_art().store(shm::kNotAllocated);
  const std::array<unsigned char, shm::kBlockSize> zeros{};
  shm::copy_to_segment(seam.block.address() + 1, zeros.data(), shm::kBlockSize - 1);
  put_words({});
}

void wipe_when_due(const unsigned char* field) {
  if (seam.wipe_field == nullptr) return;
  if (field == seam.wipe_field) ++seam.field_looks;
  if (seam.field_looks == seam.wipe_after && seam.looks_since++ == seam.wipe_at) wipe_block();
}

const char* look_token(const unsigned char* f) {
  const shm::BlockView& b = seam.block;
  if (f == b.auftr_art().address()) return "A ";
  if (f == b.server_lock().address()) return "S ";
  if (f == b.auftr_stat().address()) return "T ";
  if (f == b.data_offset().address()) return "O ";
  if (f == b.data_size().address()) return "Z ";
  if (f == b.stat3964().address()) return "3 ";
  if (f == b.stat512().address()) return "5 ";
  if (f == b.owner_pid().address()) return "P ";
  return "";  // server_stat: looked at before every pass
}

void seam_look(const unsigned char* field) {
  log_client_stores();
  if (field == seam.server_stat && seam.shutdown_when_client_flag_up &&
      seam.block.client_lock().load() != 0)
    shm::Field<std::int8_t>(const_cast<unsigned char*>(field)).store(shm::kShutdown);
  if (field == seam.server_stat && seam.shutdown_after_lock_looks != 0 &&
      seam.server_lock_looks >= seam.shutdown_after_lock_looks)
    shm::Field<std::int8_t>(const_cast<unsigned char*>(field)).store(shm::kShutdown);
  if (field == seam.block.server_lock().address()) {
    ++seam.server_lock_looks;
    if (seam.server_lock_looks == seam.raise_at) {
      seam.block.server_lock().store(1);
      put_words(kScribble);
    }
    if (seam.server_lock_looks == seam.drop_at) {
      seam.block.server_lock().store(0);
      put_words(kFreshSet);
    }
  }
  if (field == seam.block.auftr_stat().address() && seam.block.auftr_stat().load() == shm::kPending)
    answer_request();
  wipe_when_due(field);
  seam.log += look_token(field);
  remember_client_state();
}

class TransferSeam : public ::testing::Test {
 protected:
  void SetUp() override { attach_with_block(seg_, kBlock, kOffset, kSize); }

  // A fresh block and script; every row runs in a child of its own, whose
  // changes to the segment the next row would otherwise see.
  void reset_seam() {
    std::memset(seg_.view().block(kBlock).address(), 0, shm::kBlockSize);
    seg_.grant_block(kBlock, getserver(0)->pid, kOffset, kSize);
    // The client's own mapping of the segment, so that the addresses that
    // reach the seam compare equal.
    const shm::SegmentView client_view(getserver(0)->shm_ptr);
    seam = SeamServer{};
    seam.block = client_view.block(kBlock);
    seam.server_stat = client_view.base() + shm::kServerStat;
    seam.data = reinterpret_cast<std::uint16_t*>(client_view.data_area() + kOffset);
    seam.block.stat3964().store(kHandOverStat3964);
    seam.block.stat512().store(kHandOverStat512);
    put_words(kFirstSet);
    remember_client_state();
    seam_hook_.emplace(seam_look);
  }

  rk512_cauftr& entry() const { return getserver(0)->auftr[0]; }
  PrivateSegment seg_;
  std::optional<ScopedLookHook> seam_hook_;
};

std::string trace_of(std::initializer_list<int> steps) {
  std::string text;
  for (int s : steps) text += "Schritt " + std::to_string(s) + "\n";
  return text;
}

struct MomentRow {
  const char* name;
  Kind kind;
  int raise_at, drop_at;
  const char* log;
  std::string trace;
  int min_ms;
  const std::array<std::uint16_t, kWords>* caller_gets;  // fetch, poll
};

// Looks: P owner, A auftr_art, S server_lock, T auftr_stat, O data_offset,
// Z data_size, 3 and 5 the status bytes. Between looks: c1/c0 client_lock
// changed, W buffer changed, F request fields changed, R<n> request code.
const MomentRow kMoments[] = {
    {"write, no contention", Kind::kWrite, 0, 0,
     "P A Z O P A A S c1 P A S P A O Z P A W P A S c0 F R2 3 5 T P A 3 5 ", trace_of({0, 1, 2, 3}),
     10, nullptr},
    {"write, server flag at step 0", Kind::kWrite, 1, 2,
     "P A Z O P A A S P A A S c1 P A S P A O Z P A W P A S c0 F R2 3 5 T P A 3 5 ",
     trace_of({0, 0, 1, 2, 3}), 110, nullptr},
    {"write, server flag at step 1", Kind::kWrite, 2, 3,
     "P A Z O P A A S c1 P A S c0 P A A S c1 P A S P A O Z P A W P A S c0 F R2 3 5 T P A 3 5 ",
     trace_of({0, 1, 0, 1, 2, 3}), 110, nullptr},
    {"write, server flag after the copy", Kind::kWrite, 3, 4,
     "P A Z O P A A S c1 P A S P A O Z P A W P A S c0 "
     "P A A S c1 P A S P A O Z P A W P A S c0 F R2 3 5 T P A 3 5 ",
     trace_of({0, 1, 2, 0, 1, 2, 3}), 10, nullptr},
    {"fetch, no contention", Kind::kFetch, 0, 0,
     "P A Z O P A A S P A S c1 P A c0 F R1 3 5 T P A 3 5 c1 P A S P A S P A O Z P A P A S c0 ",
     trace_of({0, 1, 2, 3, 4, 5, 6}), 10, &kFirstSet},
    {"fetch, server flag at step 1", Kind::kFetch, 2, 3,
     "P A Z O P A A S P A S P A A S P A S c1 P A c0 F R1 3 5 T P A 3 5 "
     "c1 P A S P A S P A O Z P A P A S c0 ",
     trace_of({0, 1, 0, 1, 2, 3, 4, 5, 6}), 110, &kFirstSet},
    {"fetch, server flag at step 4", Kind::kFetch, 3, 4,
     "P A Z O P A A S P A S c1 P A c0 F R1 3 5 T P A 3 5 "
     "c1 P A S c0 P A S c1 P A S P A O Z P A P A S c0 ",
     trace_of({0, 1, 2, 3, 4, 5, 6}), 110, &kFreshSet},
    {"fetch, server flag at step 5", Kind::kFetch, 4, 5,
     "P A Z O P A A S P A S c1 P A c0 F R1 3 5 T P A 3 5 "
     "c1 P A S P A S c0 P A S c1 P A S P A O Z P A P A S c0 ",
     trace_of({0, 1, 2, 3, 4, 5, 5, 6}), 110, &kFreshSet},
    {"fetch, server flag after the copy", Kind::kFetch, 5, 6,
     "P A Z O P A A S P A S c1 P A c0 F R1 3 5 T P A 3 5 "
     "c1 P A S P A S P A O Z P A P A S c0 P A S c1 P A S P A O Z P A P A S c0 ",
     trace_of({0, 1, 2, 3, 4, 5, 6, 5, 6}), 110, &kFreshSet},
    {"poll, no contention", Kind::kPoll, 0, 0,
     "P A Z O P A A S c1 P A S P A O Z P A P A S c0 F R3 3 5 ", trace_of({0, 1, 2}), 0, &kFirstSet},
    {"poll, server flag at step 1", Kind::kPoll, 2, 3,
     "P A Z O P A A S c1 P A S c0 P A A S c1 P A S P A O Z P A P A S c0 F R3 3 5 ",
     trace_of({0, 1, 0, 1, 2}), 100, &kFreshSet},
    {"poll, server flag after the copy", Kind::kPoll, 3, 4,
     "P A Z O P A A S c1 P A S P A O Z P A P A S c0 "
     "P A A S c1 P A S P A O Z P A P A S c0 F R3 3 5 ",
     trace_of({0, 1, 2, 0, 1, 2}), 0, &kFreshSet},
};

TEST_F(TransferSeam, OrderNapsAndTraceAtEachMoment) {
  for (const MomentRow& row : kMoments) {
    SCOPED_TRACE(row.name);
    const int status = run_forked([&] {
      reset_seam();
      seam.raise_at = row.raise_at;
      seam.drop_at = row.drop_at;
      std::array<std::uint16_t, kWords> words = kCallerWords;
      unsigned char s3964 = 0, s512 = 0;
      debug = 2;
      StdoutCapture out;
      const auto start = Clock::now();
      const int result = call_request(row.kind, Address{}, words.data(), &s3964, &s512);
      const int ms = ms_since(start);
      const std::string trace = out.finish();
      EXPECT_EQ(result, row.kind == Kind::kWrite ? RK512_WRITE_DONE : RK512_OK);
      EXPECT_EQ(seam.log, row.log);
      EXPECT_EQ(trace, row.trace);
      EXPECT_GE(ms, row.min_ms);
      EXPECT_EQ(seam.block.client_lock().load(), 0);
      if (row.caller_gets != nullptr) {
        EXPECT_EQ(words, *row.caller_gets);
      }
      if (row.kind == Kind::kWrite) {
        EXPECT_EQ(buffer_words(), kCallerWords);
      }
    });
    EXPECT_EQ(status, 0);
  }
}

// A step that raised client_lock and is followed by no nap, then a shutdown
// seen by the loop: the flag must not be left standing.
TEST_F(TransferSeam, ShutdownRightAfterRaisingTheFlagLowersIt) {
  const Kind kinds[] = {Kind::kWrite, Kind::kFetch, Kind::kPoll};
  for (const Kind kind : kinds) {
    SCOPED_TRACE(kind_name(kind));
    const int status = run_forked([&] {
      reset_seam();
      seam.shutdown_when_client_flag_up = true;
      std::array<std::uint16_t, kWords> words = kCallerWords;
      unsigned char s3964 = 0, s512 = 0;
      EXPECT_EQ(call_request(kind, Address{}, words.data(), &s3964, &s512), RK512_SHUTDOWN);
      EXPECT_EQ(seam.block.client_lock().load(), 0);
    });
    EXPECT_EQ(status, 0);
  }
}

// A poll that names its buffer in step 2 but never hands over (the server's
// flag rose after the copy, then a shutdown) leaves an entry that a later
// status query may still follow, here left behind by a started fetch of 2048
// words: the words a query may copy must be those of the buffer now named.
TEST_F(TransferSeam, PollNamingItsBufferAlsoBoundsLaterCopies) {
  const int status = run_forked([&] {
    reset_seam();
    seam.raise_at = 3;  // the look after the copy
    seam.shutdown_after_lock_looks = 3;
    std::uint16_t earlier[2048] = {};
    rk512_cauftr& e = entry();
    client::record_started_job(e, client::kFetchJob, earlier, 2048, false);
    constexpr std::uint16_t kGuard = 0xBEEF;
    std::array<std::uint16_t, 2048> words{};
    words.fill(kGuard);
    unsigned char s3964 = 0, s512 = 0;
    ASSERT_EQ(call_request(Kind::kPoll, Address{}, words.data(), &s3964, &s512), RK512_SHUTDOWN);
    seam_hook_.reset();
    ASSERT_EQ(e.dst, words.data());
    EXPECT_EQ(e.dwanz_requested, kWords);

    // The block, made hostile meanwhile, offers a poll set of 2048 words.
    seg_.view().server_stat().store(0);
    seam.block.server_lock().store(0);
    seam.block.dwanz().store(2048);
    seam.block.auftr_stat().store(shm::kPollData);
    unsigned char funktion = 0;
    EXPECT_EQ(rkm_control(0, 0, &funktion, &s3964, &s512, 0), RK512_BUFFER_TOO_SMALL);
    for (int w = kWords; w < 2048; ++w) ASSERT_EQ(words[w], kGuard) << "word " << w;
    EXPECT_EQ(seam.block.client_lock().load(), 0);
  });
  EXPECT_EQ(status, 0);
}

// The stores of each request kind, one by one in their order, where a look
// between two of them could not tell the order: the request fields before
// the request code, which comes last; a write and a poll lower their flag
// before the fields, a fetch after the code; a blocking fetch then reads
// the words back under its flag.
TEST_F(TransferSeam, StoresOfEachKindInTheirOrder) {
  constexpr const char* kFields = "dwtyp dbnr dwnr dwanz kmbyte kmbit cpu_nr ";
  const std::string write_post = std::string("client_lock=1 words client_lock=0 ") + kFields;
  const std::string fetch_post = std::string("client_lock=0 client_lock=1 ") + kFields;
  const std::string read_back = "client_lock=1 client_lock=1 client_lock=0 ";
  struct Row {
    Kind kind;
    std::string stores;
  };
  const Row rows[] = {
      {Kind::kWrite, write_post + "auftr_stat=0 auftr_art=2 "},
      {Kind::kWritePrio, write_post + "auftr_stat=0 auftr_art=22 "},
      {Kind::kWriteStrt, write_post + "auftr_stat=0 auftr_art=2 "},
      {Kind::kWritePrioStrt, write_post + "auftr_stat=0 auftr_art=22 "},
      {Kind::kFetch, fetch_post + "auftr_stat=0 auftr_art=1 client_lock=0 " + read_back},
      {Kind::kFetchPrio, fetch_post + "auftr_stat=0 auftr_art=21 client_lock=0 " + read_back},
      {Kind::kFetchStrt, fetch_post + "auftr_stat=0 auftr_art=1 client_lock=0 "},
      {Kind::kFetchPrioStrt, fetch_post + "auftr_stat=0 auftr_art=21 client_lock=0 "},
      {Kind::kPoll,
       std::string("client_lock=1 client_lock=0 ") + kFields + "raster auftr_stat=0 auftr_art=3 "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(kind_name(row.kind));
    const int status = run_forked([&] {
      reset_seam();
      const StoreLog stores(shm::SegmentView(getserver(0)->shm_ptr), kBlock);
      std::array<std::uint16_t, kWords> words = kCallerWords;
      unsigned char s3964 = 0, s512 = 0;
      EXPECT_GE(call_request(row.kind, Address{}, words.data(), &s3964, &s512), 0);
      EXPECT_EQ(stores.text(), row.stores);
    });
    EXPECT_EQ(status, 0);
  }
}

struct FormRow {
  Kind kind;
  std::uint8_t code;
  int result;
  std::uint8_t funktion;
  std::int16_t schritt;
  std::int16_t entry_result;
  bool blocking;
  bool keeps_caller_buffer;  // fetch and poll record dst and timeout_on
};

const FormRow kForms[] = {
    {Kind::kWrite, 2, RK512_WRITE_DONE, 2, -1, RK512_WRITE_DONE, true, false},
    {Kind::kWritePrio, 22, RK512_WRITE_DONE, 2, -1, RK512_WRITE_DONE, true, false},
    {Kind::kWriteStrt, 2, RK512_OK, 2, 3, RK512_OK, false, false},
    {Kind::kWritePrioStrt, 22, RK512_OK, 2, 3, RK512_OK, false, false},
    {Kind::kFetch, 1, RK512_OK, 1, -1, RK512_FETCH_DONE, true, true},
    {Kind::kFetchPrio, 21, RK512_OK, 1, -1, RK512_FETCH_DONE, true, true},
    {Kind::kFetchStrt, 1, RK512_OK, 1, 3, RK512_OK, false, true},
    {Kind::kFetchPrioStrt, 21, RK512_OK, 1, 3, RK512_OK, false, true},
    {Kind::kPoll, 3, RK512_OK, 3, 3, RK512_OK, false, true},
};

TEST_F(TransferSeam, EntryFieldsOfEachForm) {
  const int timeouts[] = {0, 600};
  for (const FormRow& row : kForms) {
    for (const int timeout_s : timeouts) {
      SCOPED_TRACE(std::string(kind_name(row.kind)) + " timeout " + std::to_string(timeout_s));
      const int status = run_forked([&] {
        reset_seam();
        std::uint16_t sentinel = 0;
        entry().dst = &sentinel;
        entry().timeout_on = 7;
        entry().timeout_s = 42;
        entry().dwanz_requested = 0;
        std::array<std::uint16_t, kWords> words = kCallerWords;
        unsigned char s3964 = 0, s512 = 0;
        const auto start = Clock::now();
        Address address;
        address.timeout_s = timeout_s;
        EXPECT_EQ(call_request(row.kind, address, words.data(), &s3964, &s512), row.result);
        EXPECT_NE(seam.log.find("R" + std::to_string(row.code) + " "), std::string::npos)
            << seam.log;
        if (row.kind == Kind::kFetchStrt || row.kind == Kind::kFetchPrioStrt) {
          EXPECT_GE(ms_since(start), 10) << "a started fetch naps 10 ms after the hand-over";
        }
        const rk512_cauftr& e = entry();
        EXPECT_EQ(e.funktion, row.funktion);
        EXPECT_EQ(e.schritt, row.schritt);
        EXPECT_EQ(e.result, row.entry_result);
        const std::uint8_t want3964 = row.blocking ? kEndStat3964 : kHandOverStat3964;
        const std::uint8_t want512 = row.blocking ? kEndStat512 : kHandOverStat512;
        EXPECT_EQ(s3964, want3964);
        EXPECT_EQ(s512, want512);
        EXPECT_EQ(e.stat3964, want3964);
        EXPECT_EQ(e.stat512, want512);
        if (row.keeps_caller_buffer) {
          EXPECT_EQ(e.dst, words.data());
          EXPECT_EQ(e.timeout_on, timeout_s > 0 ? 1 : 0);
          EXPECT_EQ(e.dwanz_requested, kWords);
        } else {
          EXPECT_EQ(e.dst, &sentinel);
          EXPECT_EQ(e.timeout_on, 7);
        }
        const bool keeps_timeout_s = row.kind != Kind::kPoll || timeout_s == 0;
        EXPECT_EQ(e.timeout_s, keeps_timeout_s ? 42 : timeout_s);
        if (timeout_s > 0) {
          EXPECT_EQ(e.timer.total_ms, timeout_s * 1000);
        }
        if (row.kind == Kind::kPoll) {
          EXPECT_EQ(seam.block.raster().load(), 1000);
        }
      });
      EXPECT_EQ(status, 0);
    }
  }
}

TEST_F(TransferSeam, ErrorAnswerEndsTheJob) {
  struct Row {
    Kind kind;
    std::int8_t answer;
  };
  const Row rows[] = {
      {Kind::kWrite, shm::kWriteFailed}, {Kind::kFetch, shm::kFetchFailed}, {Kind::kFetch, 5}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(kind_name(row.kind)) + " answer " + std::to_string(row.answer));
    const int status = run_forked([&] {
      reset_seam();
      seam.error_answer = row.answer;
      std::array<std::uint16_t, kWords> words = kCallerWords;
      unsigned char s3964 = 0, s512 = 0;
      EXPECT_EQ(call_request(row.kind, Address{}, words.data(), &s3964, &s512), row.answer);
      EXPECT_EQ(s3964, kEndStat3964);
      EXPECT_EQ(s512, kEndStat512);
      EXPECT_EQ(entry().schritt, -1);
      EXPECT_EQ(entry().result, row.answer);
      EXPECT_EQ(words, kCallerWords) << "no words are delivered on an error";
      EXPECT_EQ(seam.block.client_lock().load(), 0);
    });
    EXPECT_EQ(status, 0);
  }
}

// A restarted server wipes the block (not allocated, fields and data zero)
// between two looks around the copy of the words: the call ends with -13
// (not -11 for the zeroed buffer fields), delivers nothing to the caller and
// posts nothing on the wiped block.
TEST_F(TransferSeam, BlockWipedAroundTheCopyIsLost) {
  enum Field { kOffsetField, kSizeField };
  struct Row {
    const char* name;
    Kind kind;
    Field field;
    int wipe_at;  // looks after the second look at field (the first is the argument check's)
    const char* log;
  };
  const Row rows[] = {
      {"fetch, as the buffer fields are read", Kind::kFetch, kOffsetField, 0,
       "P A Z O P A A S P A S c1 P A c0 F R1 3 5 T P A 3 5 c1 P A S P A S P A O Z P "},
      {"fetch, right before the copy", Kind::kFetch, kSizeField, 1,
       "P A Z O P A A S P A S c1 P A c0 F R1 3 5 T P A 3 5 c1 P A S P A S P A O Z P "},
      {"fetch, right after the copy", Kind::kFetch, kSizeField, 3,
       "P A Z O P A A S P A S c1 P A c0 F R1 3 5 T P A 3 5 c1 P A S P A S P A O Z P A P "},
      {"write, as the buffer fields are read", Kind::kWrite, kOffsetField, 0,
       "P A Z O P A A S c1 P A S P A O Z P "},
      {"write, right before the copy", Kind::kWrite, kSizeField, 1,
       "P A Z O P A A S c1 P A S P A O Z P "},
      {"write, right after the copy", Kind::kWrite, kSizeField, 3,
       "P A Z O P A A S c1 P A S P A O Z P A W P "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const int status = run_forked([&] {
      reset_seam();
      seam.wipe_field = row.field == kOffsetField ? seam.block.data_offset().address()
                                                  : seam.block.data_size().address();
      seam.wipe_after = 2;
      seam.wipe_at = row.wipe_at;
      std::array<std::uint16_t, kWords> words = kCallerWords;
      unsigned char s3964 = 0, s512 = 0;
      Address address;
      address.timeout_s = 2;  // a missed loss waits for an answer that never comes
      EXPECT_EQ(call_request(row.kind, address, words.data(), &s3964, &s512), RK512_BLOCK_LOST);
      seam_hook_.reset();
      EXPECT_EQ(seam.log, row.log);
      EXPECT_EQ(words, kCallerWords) << "words of a lost block reached the caller";
      EXPECT_EQ(buffer_words(), (std::array<std::uint16_t, kWords>{}))
          << "words written into the wiped block";
      EXPECT_EQ(seam.block.auftr_art().load(), shm::kNotAllocated) << "a request was posted";
      EXPECT_EQ(seam.block.client_lock().load(), 0);
      EXPECT_EQ(entry().schritt, -1);
      EXPECT_EQ(entry().result, RK512_BLOCK_LOST);
    });
    EXPECT_EQ(status, 0);
  }
}

// ---- against a stand-in server in another process ---------------------------

class TransferStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    attach_with_block(seg_, kBlock, kOffset, kSize);
    block_ = seg_.view().block(kBlock);
  }
  rk512_cauftr& entry() const { return getserver(0)->auftr[0]; }
  PrivateSegment seg_;
  shm::BlockView block_{nullptr};
};

// The server's flag never drops: the request waits in steps 0 and 1, writes
// nothing into the block and ends with -99 after about one second.
TEST_F(TransferStandIn, ServerFlagHeldTimesOut) {
  const Kind kinds[] = {Kind::kWrite, Kind::kFetch, Kind::kPoll};
  for (const Kind kind : kinds) {
    SCOPED_TRACE(kind_name(kind));
    seg_.grant_block(kBlock, getpid(), kOffset, kSize);
    StandIn holder([&] {
      block_.server_lock().store(1);
      sleep_ms(20000);
    });
    ASSERT_TRUE(wait_until([&] { return block_.server_lock().load() == 1; }, 5000));
    std::array<std::uint16_t, kWords> words = kCallerWords;
    unsigned char s3964 = 1, s512 = 1;
    Address address;
    address.timeout_s = 1;
    debug = 2;
    StdoutCapture out;
    const auto start = Clock::now();
    const int result = call_request(kind, address, words.data(), &s3964, &s512);
    const int ms = ms_since(start);
    const std::string trace = out.finish();
    debug = 0;
    EXPECT_EQ(result, RK512_TIMEOUT);
    EXPECT_GE(ms, 980);
    EXPECT_LE(ms, 5000);
    EXPECT_EQ(block_.auftr_art().load(), shm::kIdle);
    EXPECT_EQ(block_.dwtyp().load(), 0) << "no request field may be written";
    EXPECT_EQ(block_.client_lock().load(), 0);
    EXPECT_GE(trace.size(), 5 * std::strlen("Schritt 0\n"));
    EXPECT_EQ(trace.find("Schritt 1"), std::string::npos) << trace;
    block_.server_lock().store(0);
  }
}

// A server that takes the request but never answers: -99 after the timeout,
// the job stays at step 3 for the status query.
TEST_F(TransferStandIn, NoAnswerTimesOutAfterTheHandOver) {
  const Kind kinds[] = {Kind::kWrite, Kind::kFetch};
  for (const Kind kind : kinds) {
    SCOPED_TRACE(kind_name(kind));
    seg_.grant_block(kBlock, getpid(), kOffset, kSize);
    const int status = run_forked([&] {
      std::array<std::uint16_t, kWords> words = kCallerWords;
      unsigned char s3964 = 1, s512 = 1;
      Address address;
      address.timeout_s = 1;
      const auto start = Clock::now();
      EXPECT_EQ(call_request(kind, address, words.data(), &s3964, &s512), RK512_TIMEOUT);
      const int ms = ms_since(start);
      EXPECT_GE(ms, 980);
      EXPECT_LE(ms, 5000);
      EXPECT_EQ(entry().schritt, 3);
      EXPECT_NE(block_.auftr_art().load(), shm::kIdle) << "the request was posted";
      EXPECT_EQ(block_.client_lock().load(), 0);
    });
    EXPECT_EQ(status, 0);
  }
}

// timeout_s 0 arms nothing: an entry timer that ran out long ago plays no part.
TEST_F(TransferStandIn, NoTimeoutWaitsPastAnExpiredTimer) {
  struct Row {
    Kind kind;
    int result;
  };
  const Row rows[] = {{Kind::kWrite, 2}, {Kind::kFetch, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(kind_name(row.kind));
    client::timer_set(&entry().timer, 0);
    StandIn server([&] {
      const bool posted = wait_until([&] { return block_.auftr_art().load() != 0; }, 10000);
      sleep_ms(1300);
      if (!posted) return;
      block_words(seg_, kOffset)[0] = 0x4321;
      block_.auftr_stat().store(row.kind == Kind::kWrite ? shm::kWriteDone : shm::kFetchDone);
      block_.auftr_art().store(shm::kIdle);
    });
    std::array<std::uint16_t, kWords> words = kCallerWords;
    unsigned char s3964 = 1, s512 = 1;
    const auto start = Clock::now();
    EXPECT_EQ(call_request(row.kind, Address{}, words.data(), &s3964, &s512), row.result);
    EXPECT_GE(ms_since(start), 1300);
    EXPECT_EQ(server.wait(), 0);
    if (row.kind == Kind::kFetch) {
      EXPECT_EQ(words[0], 0x4321);
    }
  }
}

// The block changes hands while a transfer runs: the server gives it to
// another process (and answers that one's job), or a restarted server wipes
// it. Either may come while the call waits for the block or after it posted
// its request. The call must give -13 at its next look, never 0 or 2 and never
// after its timeout, with the caller's buffer, and the block as the new owner
// has it, left alone.
enum class Moment { kWaitingForBlock, kAfterPost };
enum class Fate { kHandedOver, kWiped };

constexpr std::int32_t kOtherPid = 1;         // alive, and never this process
const auto kOtherWords = words_from(0x3000);  // the new owner's words

int loss_ready_fd = -1;
const unsigned char* loss_watched = nullptr;
// Tells the stand-in that the call has looked at the busy block once.
void signal_first_wait(const unsigned char* field) {
  if (field != loss_watched || loss_ready_fd < 0) return;
  [[maybe_unused]] const ssize_t sent = write(loss_ready_fd, "w", 1);
  loss_ready_fd = -1;
}

bool await_byte(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  char byte = 0;
  return poll(&p, 1, timeout_ms) == 1 && read(fd, &byte, 1) == 1;
}

TEST_F(TransferStandIn, BlockThatChangesHandsGivesMinus13) {
  struct Row {
    Kind kind;
    Moment moment;
    Fate fate;
    int timeout_s;
  };
  using enum Moment;
  using enum Fate;
  const Row rows[] = {
      {Kind::kFetch, kWaitingForBlock, kHandedOver, 0},
      {Kind::kFetch, kWaitingForBlock, kHandedOver, 5},
      {Kind::kFetch, kWaitingForBlock, kWiped, 0},
      {Kind::kFetch, kWaitingForBlock, kWiped, 5},
      {Kind::kFetch, kAfterPost, kHandedOver, 0},
      {Kind::kFetch, kAfterPost, kHandedOver, 5},
      {Kind::kFetch, kAfterPost, kWiped, 0},
      {Kind::kFetch, kAfterPost, kWiped, 5},
      {Kind::kWrite, kWaitingForBlock, kHandedOver, 0},
      {Kind::kWrite, kWaitingForBlock, kHandedOver, 5},
      {Kind::kWrite, kWaitingForBlock, kWiped, 0},
      {Kind::kWrite, kWaitingForBlock, kWiped, 5},
      {Kind::kWrite, kAfterPost, kHandedOver, 0},
      {Kind::kWrite, kAfterPost, kHandedOver, 5},
      {Kind::kWrite, kAfterPost, kWiped, 0},
      {Kind::kWrite, kAfterPost, kWiped, 5},
      {Kind::kFetchPrio, kAfterPost, kHandedOver, 0},
      {Kind::kWritePrio, kAfterPost, kHandedOver, 0},
      {Kind::kFetchStrt, kWaitingForBlock, kWiped, 0},
      {Kind::kWriteStrt, kWaitingForBlock, kHandedOver, 0},
      {Kind::kPoll, kWaitingForBlock, kHandedOver, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(kind_name(row.kind)) +
                 (row.moment == kWaitingForBlock ? ", waiting for the block" : ", after the post") +
                 (row.fate == kHandedOver ? ", handed over" : ", wiped") + ", timeout " +
                 std::to_string(row.timeout_s));
    const std::array<unsigned char, shm::kBlockSize> zeros{};
    shm::copy_to_segment(block_.address(), zeros.data(), zeros.size());
    seg_.grant_block(kBlock, getpid(), kOffset, kSize);
    std::memcpy(block_words(seg_, kOffset), kFirstSet.data(), sizeof kFirstSet);
    if (row.moment == kWaitingForBlock) block_.server_lock().store(1);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);

    StandIn server([&] {
      if (row.moment == kWaitingForBlock) {
        ASSERT_TRUE(await_byte(ready[0], 10000)) << "the call never looked at the block";
      } else {
        ASSERT_TRUE(wait_until([&] { return block_.auftr_art().load() != 0; }, 10000));
      }
      if (row.fate == kWiped) {
        block_.auftr_art().store(shm::kNotAllocated);
        shm::copy_to_segment(block_.address() + 1, zeros.data(), shm::kBlockSize - 1);
        const std::vector<unsigned char> no_data(shm::kDataSize);
        shm::copy_to_segment(seg_.view().data_area(), no_data.data(), no_data.size());
        return;
      }
      // The new owner's words first, then the owner: a call that still took
      // the block as its own would find them.
      std::memcpy(block_words(seg_, kOffset), kOtherWords.data(), sizeof kOtherWords);
      block_.owner_pid().store(kOtherPid);
      if (row.moment == kWaitingForBlock) {
        block_.server_lock().store(0);  // free for its new owner
        return;
      }
      const bool fetch = row.kind == Kind::kFetch || row.kind == Kind::kFetchPrio;
      block_.auftr_stat().store(fetch ? shm::kFetchDone : shm::kWriteDone);
      block_.auftr_art().store(shm::kIdle);
    });

    const int status = run_forked(
        [&] {
          if (row.moment == kWaitingForBlock) {
            loss_ready_fd = ready[1];
            loss_watched =
                shm::SegmentView(getserver(0)->shm_ptr).block(kBlock).server_lock().address();
          }
          const ScopedLookHook hook(row.moment == kWaitingForBlock ? signal_first_wait : nullptr);
          std::array<std::uint16_t, kWords> words = kCallerWords;
          unsigned char s3964 = 1, s512 = 1;
          Address address;
          address.timeout_s = row.timeout_s;
          const auto start = Clock::now();
          EXPECT_EQ(call_request(row.kind, address, words.data(), &s3964, &s512), RK512_BLOCK_LOST);
          EXPECT_LT(ms_since(start), 1500);
          EXPECT_EQ(words, kCallerWords) << "words of a lost block reached the caller";
          EXPECT_EQ(entry().schritt, -1);
          EXPECT_EQ(entry().result, RK512_BLOCK_LOST);
        },
        4000);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(server.wait(), 0);
    close(ready[0]);
    close(ready[1]);

    std::array<std::uint16_t, kWords> left{};
    std::memcpy(left.data(), block_words(seg_, kOffset), sizeof left);
    const std::array<std::uint16_t, kWords> owner_has =
        row.fate == kHandedOver ? kOtherWords : std::array<std::uint16_t, kWords>{};
    EXPECT_EQ(left, owner_has) << "words written into the lost block";
    EXPECT_EQ(block_.auftr_art().load(), row.fate == kHandedOver ? shm::kIdle : shm::kNotAllocated)
        << "a request was posted on the lost block";
    const bool posted_before_the_loss = row.moment == kAfterPost && row.fate == kHandedOver;
    EXPECT_EQ(block_.dwtyp().load(), posted_before_the_loss ? 'D' : 0)
        << "request fields written into the lost block";
    EXPECT_EQ(block_.client_lock().load(), 0);
  }
}

// The request code is the last store: a server that acts on it finds every
// request field (and a write's words) in place.
TEST_F(TransferStandIn, RequestFieldsCompleteWhenTheCodeAppears) {
  const Kind kinds[] = {Kind::kWriteStrt, Kind::kFetchStrt, Kind::kPoll};
  for (const Kind kind : kinds) {
    SCOPED_TRACE(kind_name(kind));
    seg_.grant_block(kBlock, getpid(), kOffset, kSize);
    block_.dwtyp().store(0);
    StandIn server([&] {
      ASSERT_TRUE(wait_until([&] { return block_.auftr_art().load() != 0; }, 10000));
      EXPECT_EQ(block_.dwtyp().load(), 'X');
      EXPECT_EQ(block_.dbnr().load(), 300);
      EXPECT_EQ(block_.dwnr().load(), 7);
      EXPECT_EQ(block_.dwanz().load(), kWords);
      EXPECT_EQ(block_.kmbyte().load(), 12);
      EXPECT_EQ(block_.kmbit().load(), 3);
      EXPECT_EQ(block_.cpu_nr().load(), 9);
      EXPECT_EQ(block_.auftr_stat().load(), 0);
      if (kind == Kind::kWriteStrt) {
        EXPECT_EQ(block_words(seg_, kOffset)[kWords - 1], kCallerWords[kWords - 1]);
      }
    });
    block_.auftr_stat().store(9);
    std::array<std::uint16_t, kWords> words = kCallerWords;
    unsigned char s3964 = 1, s512 = 1;
    const Address address{
        .dwtyp = 'X', .dbnr = 300, .dwnr = 7, .kmbyte = 12, .kmbit = 3, .cpu_nr = 9};
    EXPECT_EQ(call_request(kind, address, words.data(), &s3964, &s512), 0);
    EXPECT_EQ(server.wait(), 0);
  }
}

}  // namespace
}  // namespace rk512::test
