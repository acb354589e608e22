#include "job_engine.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "host_blocks.h"
#include "request_rules.h"
#include "rk512_error_numbers.h"
#include "rk512_wake.h"
#include "server_lock.h"
#include "server_log.h"
#include "server_status.h"

namespace rk512::server {

namespace {

// RK512 error number for a request that fails the server's own checks.
constexpr std::uint8_t kRequestError = error_numbers::kRk512RequestError;
// A shorter raster would keep the line busy with one poll alone.
constexpr JobEngine::Clock::duration kMinRaster = std::chrono::milliseconds(10);

bool is_request(std::uint8_t code) {
  return code == shm::kFetch || code == shm::kFetchPrio || code == shm::kWrite ||
         code == shm::kWritePrio || code == shm::kPoll;
}

JobKind kind_of(std::uint8_t code) {
  if (code == shm::kWrite || code == shm::kWritePrio) return JobKind::kWrite;
  if (code == shm::kPoll) return JobKind::kPoll;
  return JobKind::kFetch;
}

bool is_priority(std::uint8_t code) {
  return code == shm::kFetchPrio || code == shm::kWritePrio;
}

std::int8_t done_stat(JobKind kind) {
  switch (kind) {
    case JobKind::kFetch:
      return shm::kFetchDone;
    case JobKind::kWrite:
      return shm::kWriteDone;
    case JobKind::kPoll:
      return shm::kPollData;
  }
  return 0;
}

// Each failure code is its success code negated: -1, -2, -3.
std::int8_t failed_stat(JobKind kind) {
  return static_cast<std::int8_t>(-done_stat(kind));
}
static_assert(shm::kFetchFailed == -shm::kFetchDone && shm::kWriteFailed == -shm::kWriteDone &&
              shm::kPollFailed == -shm::kPollData);

const char* kind_name(JobKind kind) {
  switch (kind) {
    case JobKind::kFetch:
      return "fetch";
    case JobKind::kWrite:
      return "write";
    case JobKind::kPoll:
      return "poll";
  }
  return "?";
}

// Judged by the server's own record of the block only: the segment's
// data_offset and data_size can be written by any attached process.
bool request_fits(const DataAddress& a, const BlockRecord& record) {
  const std::int64_t bytes = 2 * std::int64_t{a.dwanz};
  return request::check_address(a.dwtyp, a.dbnr, a.dwnr, a.dwanz) == request::AddressFault::kNone &&
         bytes <= record.data_size &&
         shm::buffer_inside_data_area(record.data_offset, record.data_size);
}

std::size_t byte_count(const DataAddress& a) {
  return 2 * static_cast<std::size_t>(a.dwanz);
}

bool names_flag(const DataAddress& a) {
  return a.kmbyte < kHostFlagBytes && a.kmbit <= 7;
}

// A host block's answer as a controller's: no line error, its RK512 number.
ControllerStatus host_status(const HostResult& r) {
  return ControllerStatus{0, r.error};
}

// One controller job on its way to the worker and back.
struct Job {
  int index = 0;
  std::uint64_t ticket = 0;  // of the take-up it belongs to
  JobKind kind = JobKind::kFetch;
  bool priority = false;
  DataAddress address;
  ControllerStatus status;
  std::array<std::uint16_t, request::kBlockWords> words{};
  // Poll reads: behind their slot when queued, then their wait in the queue.
  JobEngine::Clock::duration lateness{};
  JobEngine::Clock::time_point enqueued{};
  // Poll reads: the slot, on the main loop's clock; queued this much before it.
  JobEngine::Clock::time_point due{};
  JobEngine::Clock::duration early{};
  // Its client has given up on it (set by the main loop while it runs).
  GivenUp given_up{false};
  JobEngine::Clock::duration took{};  // the controller's time on it
};

// What the engine does with a block, seen from the main loop.
enum class Activity : std::uint8_t {
  kNone,         // no request taken up: the next request code is looked for
  kTransfer,     // a fetch or write: on the worker, then its result to deliver
  kPoll,         // reads at the raster, each set delivered when the client is ready
  kRefusedPoll,  // a poll that failed the checks: nothing until auftr_art leaves 3
  kHostWait,     // a fetch of a host block waiting for its flag, in no queue
};

struct BlockState {
  Activity activity = Activity::kNone;
  std::uint8_t code = 0;  // the auftr_art taken up
  std::uint32_t generation = 0;
  std::uint64_t ticket = 0;     // 0: matches no job
  bool in_flight = false;       // a job of this take-up is queued or running
  std::unique_ptr<Job> result;  // finished, not yet in the block
  // Poll schedule: reads at t0 + k * raster, k = next_slot, 0, 1, 2, ...
  DataAddress address;
  JobEngine::Clock::duration raster{};
  JobEngine::Clock::time_point t0{};
  std::int64_t next_slot = 0;
  // On a host block: carried out in the main loop, never queued.
  bool host = false;
  // HostBlocks::changes() at the last try that found the flag not set;
  // the next try waits until it moves.
  std::uint64_t host_seen = 0;
  bool host_tried = false;
  JobEngine::Clock::time_point queued_due = JobEngine::Clock::time_point::max();
};

plan::Kind plan_kind(JobKind kind) {
  switch (kind) {
    case JobKind::kFetch:
      return plan::Kind::kFetch;
    case JobKind::kWrite:
      return plan::Kind::kWrite;
    case JobKind::kPoll:
      return plan::Kind::kPollRead;
  }
  return plan::Kind::kFetch;
}

}  // namespace

struct JobEngine::Impl {
  Impl(shm::SegmentView seg, const BlockTable& table, Controller& ctl, Logger& logger,
       HostBlocks* hosts, const MergeRules& rules)
      : segment(seg),
        blocks(table),
        controller(ctl),
        log(logger),
        host_blocks(hosts),
        merge(rules) {}

  // ---- main loop side ----
  void drain_finished();
  void serve_block(int index, Clock::time_point now);
  void take_up(int index, Clock::time_point now);
  void refuse(int index, shm::BlockView block, std::uint8_t code, JobKind kind);
  void deliver(int index);
  void write_result(int index, shm::BlockView block);
  bool on_host(const DataAddress& a) const {
    return host_blocks != nullptr && host_blocks->is_host_block(a.dwtyp, a.dbnr);
  }
  void take_up_host(int index, std::unique_ptr<Job> job, Clock::time_point now);
  void try_host_fetch(int index);
  void host_poll(int index, Clock::time_point now);
  bool host_moved(const BlockState& st) const {
    return !st.host_tried || host_blocks->changes() != st.host_seen;
  }
  void schedule_poll(int index, Clock::time_point now);
  void enqueue(std::unique_ptr<Job> job);
  void hand_over(Clock::time_point now);
  void join_cadence(int index, Clock::time_point now);
  void forget(int index);
  void report(const Job& job) const;
  unsigned char* buffer_of(int index) const {
    return segment.data_area() + blocks[static_cast<std::size_t>(index)].data_offset;
  }

  // ---- worker side ----
  void work();
  std::vector<plan::LineJob> plan_queue() const;

  shm::SegmentView segment;
  const BlockTable& blocks;
  Controller& controller;
  Logger& log;
  HostBlocks* const host_blocks;  // nullptr: none
  const MergeRules merge;
  std::array<BlockState, shm::kBlockCount> state{};
  std::uint64_t last_ticket = 0;
  ServerStatus* status = nullptr;
  bool lock_kept_waiting = false;  // in the last step, a block's lock held work back
  // Queued in this step, handed to the worker at its end all at once, so
  // that the worker plans with every read that came together.
  std::vector<std::unique_ptr<Job>> incoming;

  // Shared with the worker, under mutex.
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::unique_ptr<Job>> queue;
  Clock::time_point queue_now{};  // the main loop's time at its last hand-over
  std::vector<Job*> running;      // served by the controller's job now
  GivenUp line_given_up{false};   // every client of the running job has given up
  std::vector<std::unique_ptr<Job>> finished;
  bool stopping = false;
  bool ringing = true;  // a finished job rings the wake word
  std::thread worker;
};

// ---- worker ---------------------------------------------------------------

void JobEngine::Impl::work() {
  std::unique_lock<std::mutex> lock(mutex);
  std::vector<std::uint16_t> read_words(request::kBlockWords);
  for (;;) {
    std::vector<plan::LineJob> line_jobs;
    wake.wait(lock, [&] {
      if (stopping) return true;
      line_jobs = plan_queue();
      return !line_jobs.empty();
    });
    if (stopping) return;
    const plan::LineJob line = std::move(line_jobs.front());
    std::vector<std::unique_ptr<Job>> batch;
    for (const std::size_t i : line.serves) batch.push_back(std::move(queue[i]));
    std::erase(queue, nullptr);
    for (const auto& job : batch) running.push_back(job.get());
    line_given_up.store(false);
    lock.unlock();
    const Clock::time_point taken = Clock::now();
    for (const auto& job : batch)
      if (job->kind == JobKind::kPoll)
        job->lateness += std::max(Clock::duration::zero(), taken - (job->enqueued + job->early));
    const ControllerStatus outcome =
        line.write ? controller.write(line.address, batch.front()->words.data(), line_given_up)
                   : controller.fetch(line.address, read_words.data(), line_given_up);
    const Clock::duration took = Clock::now() - taken;
    // Each client gets the words of its own range, all from this one read.
    for (const auto& job : batch) {
      job->status = outcome;
      job->took = took;
      if (!line.write)
        std::copy_n(read_words.begin() + (job->address.dwnr - line.address.dwnr),
                    job->address.dwanz, job->words.begin());
    }
    lock.lock();
    running.clear();
    for (auto& job : batch) finished.push_back(std::move(job));
    if (ringing) shm::ring(segment);  // the main loop may be asleep
  }
}

// Under mutex.
std::vector<plan::LineJob> JobEngine::Impl::plan_queue() const {
  std::vector<plan::Request> requests;
  requests.reserve(queue.size());
  for (const auto& job : queue) requests.push_back({plan_kind(job->kind), job->address, job->due});
  return plan::plan(requests, queue_now, merge);
}

// Priority jobs go ahead of every normal job still waiting, behind the
// priority jobs that came before them.
void JobEngine::Impl::enqueue(std::unique_ptr<Job> job) {
  state[static_cast<std::size_t>(job->index)].in_flight = true;
  job->enqueued = Clock::now();
  incoming.push_back(std::move(job));
}

void JobEngine::Impl::hand_over(Clock::time_point now) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& job : incoming) {
      auto at = queue.end();
      if (job->priority)
        at = std::find_if(queue.begin(), queue.end(), [](const auto& j) { return !j->priority; });
      queue.insert(at, std::move(job));
    }
    queue_now = now;
  }
  incoming.clear();
  wake.notify_one();
}

// ---- main loop --------------------------------------------------------------

void JobEngine::Impl::drain_finished() {
  std::vector<std::unique_ptr<Job>> done;
  {
    std::lock_guard<std::mutex> lock(mutex);
    done.swap(finished);
  }
  for (auto& job : done) {
    // A job withdrawn before it reached the controller was not carried out.
    if (!job->status.withdrawn) report(*job);
    BlockState& st = state[static_cast<std::size_t>(job->index)];
    if (st.ticket != job->ticket) continue;  // its block was given up meanwhile
    st.in_flight = false;
    if (!job->status.ok())
      log.detail("block %d: %s failed, 3964R %u, RK512 0x%02X", job->index, kind_name(job->kind),
                 job->status.stat3964, job->status.stat512);
    st.result = std::move(job);
  }
}

void JobEngine::Impl::serve_block(int index, Clock::time_point now) {
  const BlockRecord& record = blocks[static_cast<std::size_t>(index)];
  BlockState& st = state[static_cast<std::size_t>(index)];
  if (st.activity != Activity::kNone && (!record.owned || record.generation != st.generation))
    forget(index);
  if (!record.owned) return;

  const shm::BlockView block = segment.block(index);
  if ((st.activity == Activity::kPoll || st.activity == Activity::kRefusedPoll) &&
      block.auftr_art().load() != shm::kPoll)
    forget(index);  // the client has given the poll up

  // A request changed or withdrawn (a removal code written) over a running
  // fetch or write: its result has no place any more, and the job is
  // withdrawn from the controller if it is not there yet.
  if ((st.activity == Activity::kTransfer || st.activity == Activity::kHostWait) && !st.result &&
      block.auftr_art().load() != st.code)
    forget(index);

  switch (st.activity) {
    case Activity::kNone:
      take_up(index, now);
      break;
    case Activity::kTransfer:
      if (st.result) deliver(index);
      break;
    case Activity::kPoll:
      if (st.host) {
        host_poll(index, now);
        break;
      }
      if (st.result) deliver(index);
      schedule_poll(index, now);
      break;
    case Activity::kHostWait:
      if (host_moved(st)) try_host_fetch(index);
      break;
    case Activity::kRefusedPoll:
      break;
  }
}

void JobEngine::Impl::take_up(int index, Clock::time_point now) {
  const shm::BlockView block = segment.block(index);
  // The request code first: the fields are complete once it is there.
  const std::uint8_t code = block.auftr_art().load();
  if (!is_request(code)) return;
  if (!try_server_lock(block)) {
    lock_kept_waiting = true;
    return;
  }

  auto job = std::make_unique<Job>();
  job->index = index;
  job->kind = kind_of(code);
  job->priority = is_priority(code);
  job->address = block.read_address();
  const DataAddress& a = job->address;
  const std::int32_t raster_ms = job->kind == JobKind::kPoll ? block.raster().load() : 0;

  const BlockRecord& record = blocks[static_cast<std::size_t>(index)];
  if (!request_fits(a, record)) {
    refuse(index, block, code, job->kind);
    release_server_lock(block);
    return;
  }
  if (job->kind == JobKind::kWrite)
    shm::copy_from_segment(job->words.data(), buffer_of(index), byte_count(a));
  release_server_lock(block);

  BlockState& st = state[static_cast<std::size_t>(index)];
  st = BlockState{};
  st.activity = job->kind == JobKind::kPoll ? Activity::kPoll : Activity::kTransfer;
  st.code = code;
  st.generation = record.generation;
  st.ticket = ++last_ticket;
  job->ticket = st.ticket;
  if (job->kind == JobKind::kPoll) {
    st.raster = std::max<Clock::duration>(std::chrono::milliseconds(raster_ms), kMinRaster);
    st.t0 = now;
  }
  if (on_host(a)) {
    take_up_host(index, std::move(job), now);
    return;
  }
  log.detail("block %d: %s %c%u.%d, %d words", index, kind_name(job->kind), a.dwtyp, a.dbnr, a.dwnr,
             a.dwanz);
  if (job->kind == JobKind::kPoll) {
    st.address = a;
    join_cadence(index, now);
    schedule_poll(index, now);
  } else {
    enqueue(std::move(job));
  }
}

// Called with the server lock held.
void JobEngine::Impl::refuse(int index, shm::BlockView block, std::uint8_t code, JobKind kind) {
  log.detail("block %d: %s request refused", index, kind_name(kind));
  if (status) status->job_refused();
  block.stat3964().store(0);
  block.stat512().store(kRequestError);
  block.auftr_stat().store(failed_stat(kind));
  BlockState& st = state[static_cast<std::size_t>(index)];
  if (kind == JobKind::kPoll) {
    st = BlockState{};
    st.activity = Activity::kRefusedPoll;
    st.code = code;
    st.generation = blocks[static_cast<std::size_t>(index)].generation;
    return;
  }
  std::uint8_t expected = code;
  block.auftr_art().compare_exchange(expected, shm::kIdle);
}

// Puts a finished job into its block: the words first, then the status
// bytes, then auftr_stat; a fetch or write then frees the block with
// auftr_art 0, strictly after auftr_stat.
void JobEngine::Impl::deliver(int index) {
  BlockState& st = state[static_cast<std::size_t>(index)];
  const shm::BlockView block = segment.block(index);
  const Job& job = *st.result;
  // A removal or a changed request came over the job: its result has no
  // place in the block any more. Looked at before the lock (an idle block is
  // never locked) and again under it.
  if (block.auftr_art().load() != st.code) {
    forget(index);
    return;
  }
  if (!try_server_lock(block)) {  // the client holds it: next pass
    lock_kept_waiting = true;
    return;
  }
  if (block.auftr_art().load() != st.code) {
    release_server_lock(block);
    forget(index);
    return;
  }
  if (job.kind == JobKind::kPoll && block.auftr_stat().load() != 0) {
    // The client has not taken the last set yet; a set written now could be
    // wiped by its clearing of auftr_stat. The next slot reads afresh.
    release_server_lock(block);
    st.result.reset();
    return;
  }
  write_result(index, block);
}

// With the server lock held and auftr_art seen to be the request taken up;
// lets the lock go.
void JobEngine::Impl::write_result(int index, shm::BlockView block) {
  BlockState& st = state[static_cast<std::size_t>(index)];
  const Job& job = *st.result;
  if (job.kind != JobKind::kWrite && job.status.ok())
    shm::copy_to_segment(buffer_of(index), job.words.data(), byte_count(job.address));
  block.stat3964().store(job.status.stat3964);
  block.stat512().store(job.status.stat512);
  block.auftr_stat().store(job.status.ok() ? done_stat(job.kind) : failed_stat(job.kind));
  if (log.verbose()) {
    const auto took =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - job.enqueued);
    log.detail("block %d: %s delivered %ld.%03ld ms after it was queued", index,
               kind_name(job.kind), static_cast<long>(took.count() / 1000),
               static_cast<long>(took.count() % 1000));
  }
  if (job.kind == JobKind::kPoll) {
    release_server_lock(block);
    st.result.reset();
    return;
  }
  std::uint8_t expected = st.code;  // never overwrites a removal
  block.auftr_art().compare_exchange(expected, shm::kIdle);
  release_server_lock(block);
  st = BlockState{};
}

// ---- host blocks --------------------------------------------------------------

// A write is carried out at once and delivered as a controller's result; a
// fetch and a poll are tried at once and then whenever the host blocks
// change (and a poll at its raster too).
void JobEngine::Impl::take_up_host(int index, std::unique_ptr<Job> job, Clock::time_point now) {
  BlockState& st = state[static_cast<std::size_t>(index)];
  const DataAddress& a = job->address;
  st.host = true;
  st.address = a;
  log.detail("block %d: %s of host block %c%u.%d, %d words", index, kind_name(job->kind), a.dwtyp,
             a.dbnr, a.dwnr, a.dwanz);
  switch (job->kind) {
    case JobKind::kWrite: {
      const HostResult r = host_blocks->client_write(
          a.dwtyp, a.dbnr, a.dwnr,
          std::span<const std::uint16_t>(job->words.data(), byte_count(a) / 2), a.kmbyte, a.kmbit);
      job->status = host_status(r);
      st.result = std::move(job);
      deliver(index);
      return;
    }
    case JobKind::kFetch:
      st.activity = Activity::kHostWait;
      try_host_fetch(index);
      return;
    case JobKind::kPoll:
      host_poll(index, now);
      return;
  }
}

// The data set is taken under the server lock and put into the block in the
// same hold, so that a flag is cleared only for a block that still asks.
void JobEngine::Impl::try_host_fetch(int index) {
  BlockState& st = state[static_cast<std::size_t>(index)];
  const shm::BlockView block = segment.block(index);
  if (block.auftr_art().load() != st.code) {
    forget(index);
    return;
  }
  if (!try_server_lock(block)) {
    lock_kept_waiting = true;
    return;
  }
  if (block.auftr_art().load() != st.code) {
    release_server_lock(block);
    forget(index);
    return;
  }
  const bool poll = st.activity == Activity::kPoll;
  if (poll && block.auftr_stat().load() != 0) {
    release_server_lock(block);
    return;
  }
  auto job = std::make_unique<Job>();
  job->index = index;
  job->ticket = st.ticket;
  job->kind = poll ? JobKind::kPoll : JobKind::kFetch;
  job->address = st.address;
  const DataAddress& a = st.address;
  const HostResult r = host_blocks->client_fetch(
      a.dwtyp, a.dbnr, a.dwnr, std::span<std::uint16_t>(job->words.data(), byte_count(a) / 2),
      a.kmbyte, a.kmbit);
  if (r.outcome == HostOutcome::kNotYet) {
    release_server_lock(block);
    st.host_tried = true;
    st.host_seen = r.changes;
    return;
  }
  job->status = host_status(r);
  job->enqueued = Clock::now();
  st.host_tried = false;
  st.result = std::move(job);
  write_result(index, block);
}

// A poll with a flag hands a data set as soon as one is there and the client
// has taken the last; one without hands the words at its raster. A set the
// client has not taken yet keeps the flag set, so that the controller is
// refused until it has.
void JobEngine::Impl::host_poll(int index, Clock::time_point now) {
  BlockState& st = state[static_cast<std::size_t>(index)];
  const bool due = now >= st.t0 + st.next_slot * st.raster;
  if (names_flag(st.address) ? !due && !host_moved(st) : !due) return;
  if (due) st.next_slot = (now - st.t0) / st.raster + 1;
  if (segment.block(index).auftr_stat().load() != 0) return;  // the next slot looks again
  try_host_fetch(index);
}

// Reads fall on t0 + k * raster. A slot that passed while a read was still
// under way or its set not yet handed, or while the loop did not look, is
// skipped, so that the phase stays fixed to the take-up. With merging on, a
// read is queued up to the merge window (at most half the raster) before
// its slot, to go with another read made meanwhile.
void JobEngine::Impl::schedule_poll(int index, Clock::time_point now) {
  BlockState& st = state[static_cast<std::size_t>(index)];
  const Clock::duration ahead = std::min<Clock::duration>(merge.window, st.raster / 2);
  const Clock::time_point slot_due = st.t0 + st.next_slot * st.raster;
  if (now < slot_due - ahead) return;
  const std::int64_t slot = now < slot_due ? st.next_slot : (now - st.t0) / st.raster;
  st.next_slot = slot + 1;
  if (st.in_flight || st.result) return;
  auto job = std::make_unique<Job>();
  job->due = st.t0 + slot * st.raster;
  job->lateness = std::max(Clock::duration::zero(), now - job->due);
  job->early = std::max(Clock::duration::zero(), job->due - now);
  job->index = index;
  job->ticket = st.ticket;
  job->kind = JobKind::kPoll;
  job->address = st.address;
  st.queued_due = job->due;
  enqueue(std::move(job));
}

// A new poll of a range that a running poll's reads can serve, at a raster
// that is a whole multiple of the other's or a whole part of it, puts its
// slots on the other's: their reads then fall due together and are one.
void JobEngine::Impl::join_cadence(int index, Clock::time_point now) {
  if (!merge.on()) return;
  BlockState& st = state[static_cast<std::size_t>(index)];
  for (int other = 0; other < shm::kBlockCount; ++other) {
    const BlockState& o = state[static_cast<std::size_t>(other)];
    if (other == index || o.activity != Activity::kPoll || !plan::may_join(st.raster, o.raster) ||
        !plan::mergeable(o.address, st.address, merge))
      continue;
    // Its next read: the one queued for a slot still to come, else its next slot.
    const Clock::time_point next =
        o.in_flight && o.queued_due > now ? o.queued_due : o.t0 + o.next_slot * o.raster;
    st.t0 = plan::joined_start(now, st.raster, next, o.raster);
    return;
  }
}

// Counted as the controller finished it, whether its block still wants it.
void JobEngine::Impl::report(const Job& job) const {
  if (!status) return;
  status->job_finished(job.kind, job.status,
                       std::chrono::duration_cast<std::chrono::microseconds>(job.took));
  if (job.kind == JobKind::kPoll)
    status->poll_read_started(std::chrono::duration_cast<std::chrono::microseconds>(job.lateness));
}

// The block's client has given up: its queued jobs go, and the one on the
// controller, if it is the block's, is withdrawn where it is not yet out.
void JobEngine::Impl::forget(int index) {
  bool withdrawn = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    std::erase_if(queue, [index](const auto& job) { return job->index == index; });
    const BlockState& st = state[static_cast<std::size_t>(index)];
    bool marked = false;
    for (Job* job : running) {
      if (job->index == index && job->ticket == st.ticket && st.ticket != 0) {
        job->given_up.store(true);
        marked = true;
      }
    }
    // A read that still serves another client goes on.
    if (marked && std::all_of(running.begin(), running.end(),
                              [](const Job* job) { return job->given_up.load(); })) {
      line_given_up.store(true);
      withdrawn = true;
    }
  }
  std::erase_if(incoming, [index](const auto& job) { return job->index == index; });
  if (withdrawn) controller.withdraw();
  state[static_cast<std::size_t>(index)] = BlockState{};
}

// ---- public -------------------------------------------------------------

JobEngine::JobEngine(shm::SegmentView segment, const BlockTable& blocks, Controller& controller,
                     Logger& log, HostBlocks* host_blocks, const MergeRules& merge)
    : impl_(std::make_unique<Impl>(segment, blocks, controller, log, host_blocks, merge)) {
  impl_->worker = std::thread([impl = impl_.get()] { impl->work(); });
}

// The job in flight has nowhere to deliver its result any more: cancelled,
// so that the join does not wait for a slow controller.
JobEngine::~JobEngine() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  impl_->controller.cancel();
  impl_->worker.join();
}

void JobEngine::step(Clock::time_point now) {
  impl_->lock_kept_waiting = false;
  impl_->drain_finished();
  for (int index = 0; index < shm::kBlockCount; ++index) impl_->serve_block(index, now);
  impl_->hand_over(now);
}

void JobEngine::publish_to(ServerStatus* status) {
  impl_->status = status;
}

JobEngine::Clock::time_point JobEngine::next_step_due(Clock::time_point now,
                                                      Clock::duration retry) const {
  Clock::time_point due = impl_->lock_kept_waiting ? now + retry : Clock::time_point::max();
  for (const BlockState& st : impl_->state) {
    if (st.activity != Activity::kPoll) continue;
    const Clock::duration ahead = std::min<Clock::duration>(impl_->merge.window, st.raster / 2);
    due = std::min(due, st.t0 + st.next_slot * st.raster - ahead);
    if (st.in_flight && st.queued_due > now) due = std::min(due, st.queued_due);
  }
  return due;
}

void JobEngine::stop_ringing() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->ringing = false;
}

bool JobEngine::busy() const {
  return std::any_of(impl_->state.begin(), impl_->state.end(), [](const BlockState& st) {
    return st.activity == Activity::kTransfer || st.activity == Activity::kPoll ||
           st.activity == Activity::kHostWait;
  });
}

}  // namespace rk512::server
