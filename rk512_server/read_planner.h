// Which line jobs to make for the jobs waiting in the engine's queue: reads
// of one data block whose ranges lie close together share one read, so that
// many clients polling or fetching the same words cost the line one read.
// Pure: the time is passed in, nothing here reads a clock or the segment.
#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <vector>

#include "data_address.h"

namespace rk512::server {

struct MergeRules {
  // A poll read due within this much of a read being made goes with it; 0
  // turns every merge off (each job a line job of its own, as it came).
  std::chrono::milliseconds window{100};
  // Words read for nobody between the ranges of one read, at most.
  int waste_words = 16;
  // The longest merged read; a single job longer than this still goes as
  // it is, and may take in jobs that it covers.
  int limit_words = 128;
  bool on() const { return window.count() > 0; }
};

namespace plan {

using Clock = std::chrono::steady_clock;

enum class Kind { kFetch, kWrite, kPollRead };

// A job waiting in the queue, in queue order (priority jobs first).
struct Request {
  Kind kind = Kind::kFetch;
  DataAddress address;
  Clock::time_point due{};  // poll reads: the slot; not made before it
};

// One line job: a write, or a read that serves each of the requests named
// (indexes into the queue given), each with the words of its own range.
struct LineJob {
  bool write = false;
  DataAddress address;
  std::vector<std::size_t> serves;
};

// The line jobs that can be made at now, in the order they are to go. A
// poll read not yet due is left waiting, but is taken along by a read made
// within the window before its due time. A read never serves a request
// across a write to that request's words that lies between the two in the
// queue: a write queued before a read goes to the line first, a read queued
// before a write sees the words before it.
std::vector<LineJob> plan(std::span<const Request> queue, Clock::time_point now,
                          const MergeRules& rules);

// Whether two reads of these ranges may be one read under rules (same
// block, coordination flag and CPU; within the limit and the waste).
bool mergeable(const DataAddress& a, const DataAddress& b, const MergeRules& rules);

// Where a poll of raster that starts at now puts its first slot to join the
// cadence of a running poll whose next slot is group_next at group_raster:
// on the group's slots, never later than now + raster. Only for rasters of
// which one is a whole multiple of the other (may_join).
bool may_join(Clock::duration raster, Clock::duration group_raster);
Clock::time_point joined_start(Clock::time_point now, Clock::duration raster,
                               Clock::time_point group_next, Clock::duration group_raster);

}  // namespace plan
}  // namespace rk512::server
