// The server's status in its own part of the segment: version, start time,
// controller, line state, job counters and poll jitter, for monitoring tools
// (rk512 status). Every change publishes the whole set under the sequence
// counter, so that a reader never sees half of one update.
//
// The job engine reports jobs from the main loop; a line controller reports
// the line's events from its own thread. Either may call at any time while
// the segment is attached.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

#include "controller.h"
#include "data_address.h"
#include "host_blocks.h"
#include "rk512_shm_layout.h"

namespace rk512::server {

class ServerStatus {
 public:
  // Publishes the first set: the version, now as the start, the controller's
  // kind and every counter 0. With the simulation the line's fields read as
  // unused; with a line, it is down since the start until line_up().
  ServerStatus(shm::SegmentView segment, shm::status::ControllerKind kind);
  ServerStatus(const ServerStatus&) = delete;
  ServerStatus& operator=(const ServerStatus&) = delete;

  // ---- the job engine
  // A job the controller carried out, delivered to its block or not; took
  // is the controller's time on it (the busy time). A failure is the last
  // error, with the time now.
  void job_finished(JobKind kind, const ControllerStatus& outcome,
                    std::chrono::microseconds took = {});
  // A request that failed the server's own checks; also the last error.
  void job_refused();
  // A poll read went to the controller this long after its slot in the raster.
  void poll_read_started(std::chrono::microseconds lateness);

  // ---- a line controller. The first report of a field makes it used.
  void line_up();
  void line_down();  // keeps the time of the first report while it stays down
  void reopen_attempt();
  void retry();
  void nak();
  void bcc_error();
  void late_reaction_dropped();
  void own_telegram_answered();
  // The latency timer that the line's open found, in ms; negative: none.
  void latency_timer(int ms);

  // ---- the main loop, from time to time
  // The host blocks' counters: their number, the 0x0C count and a row for
  // each of the first kHostRows. Publishes only when a field changed, so
  // that calling it at every turn of the loop costs no writes.
  void host_blocks(const HostStatusView& view);

 private:
  std::uint32_t& word(std::size_t offset) { return words_[shm::status::slot(offset)]; }
  void count(std::size_t offset);    // under the lock
  void counted(std::size_t offset);  // takes the lock, counts, publishes
  void publish() { shm::publish_status(segment_, words_); }
  void last_error(std::uint32_t kind, std::uint8_t stat3964,
                  std::uint8_t stat512);  // under the lock

  const shm::SegmentView segment_;
  std::mutex mutex_;  // one writer at a time; guards everything below
  shm::StatusWords words_{};
  std::uint64_t jitter_sum_us_ = 0;
  std::uint64_t jitter_reads_ = 0;
  std::uint64_t busy_us_ = 0;
};

// RK512_VERSION "major.minor.patch" as the status field holds it.
std::uint32_t packed_version(const char* version);

}  // namespace rk512::server
