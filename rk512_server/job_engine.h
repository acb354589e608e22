// Carries out the clients' transfer requests on the controller: fetch, write
// (normal and priority) and poll. The controller runs on a worker thread of
// its own, so that a slow job never delays the link exchange or the removal
// of another block; everything that touches the segment runs in the main
// loop's thread, in step(), but for the worker's ring of the wake word when
// a job has finished, which ends the main loop's wait.
#pragma once

#include <chrono>
#include <memory>

#include "block_table.h"
#include "controller.h"
#include "read_planner.h"
#include "rk512_shm_layout.h"

namespace rk512::server {

class HostBlocks;
class Logger;
class ServerStatus;

class JobEngine {
 public:
  using Clock = std::chrono::steady_clock;

  // blocks is the block pool's record, read only here; it and the controller
  // outlive the engine. A job whose address names one of host_blocks (if
  // given; it outlives the engine too) is carried out on it, in the main
  // loop's thread, never on the controller: a fetch or a poll's data set
  // that names a flag is parked until the flag is set, and retried when
  // host_blocks->changes() has moved. Whoever builds host_blocks lets its
  // on_change() ring the wake word, so that a parked job is retried at once.
  JobEngine(shm::SegmentView segment, const BlockTable& blocks, Controller& controller, Logger& log,
            HostBlocks* host_blocks = nullptr, const MergeRules& merge = MergeRules{});
  // merge says which reads of the queue share one controller read, and lets
  // a new poll join a running one's cadence.
  JobEngine(shm::SegmentView segment, const BlockTable& blocks, Controller& controller, Logger& log,
            const MergeRules& merge)
      : JobEngine(segment, blocks, controller, log, nullptr, merge) {}
  ~JobEngine();  // cancels the controller's job in flight, stops and joins the worker
  JobEngine(const JobEngine&) = delete;
  JobEngine& operator=(const JobEngine&) = delete;

  // One pass of the main loop: takes up new requests of owned blocks,
  // delivers finished jobs and due poll data sets. A block freed or granted
  // anew since the engine took up its request (its generation in blocks has
  // moved on) loses its queued job and its poll; a result of its running job
  // is discarded when it completes.
  void step(Clock::time_point now);

  // True while a job is queued or running or a poll is active.
  bool busy() const;

  // When the engine needs its next step at the latest, for the main loop's
  // wait: the next slot of an active poll (the merge window before it, and
  // the slot itself while its read waits in the queue); now + retry when the last step
  // left a request or a result waiting because the client held the block's
  // lock (the client does not ring when it lets the lock go);
  // Clock::time_point::max() when only a ring or a finished job can give it
  // work.
  Clock::time_point next_step_due(Clock::time_point now, Clock::duration retry) const;

  // From now on a finished job no longer rings the wake word: the segment
  // is about to be detached. Any thread.
  void stop_ringing();

  // Reports every job's outcome and every poll read's lateness to status
  // from now on; nullptr stops it.
  void publish_to(ServerStatus* status);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace rk512::server
