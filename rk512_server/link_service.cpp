#include "link_service.h"

#include <algorithm>

#include "block_pool.h"
#include "process.h"
#include "server_log.h"

namespace rk512::server {

namespace {

// A step that stalls longer than min(link_timeout, 5) s gives the link back;
// before the request names its link_timeout, and for link_timeout <= 0, 5 s.
constexpr int kStallSeconds = 5;

std::chrono::steady_clock::duration stall_limit_for(std::int32_t link_timeout) {
  const int seconds =
      link_timeout <= 0 ? kStallSeconds : std::min<int>(link_timeout, kStallSeconds);
  return std::chrono::seconds(seconds);
}

}  // namespace

LinkService::LinkService(shm::SegmentView segment, BlockPool& pool, const Logger& log,
                         int max_blocks)
    : segment_(segment), pool_(pool), log_(log), max_blocks_(max_blocks) {}

bool LinkService::active() const {
  return step_ != kFree || segment_.link_req_pid().load() != 0;
}

void LinkService::step(Clock::time_point now) {
  if (step_ == kFree) {
    serve_claim(now);
    return;
  }
  if (!process_alive(client_)) {
    give_back("died", now);
    return;
  }
  if (now - step_since_ > stall_limit_) {
    give_back("stalled", now);
    return;
  }
  switch (step_) {
    case kAwaitRequest:
      if (segment_.link_req().load() == 1) answer(now);
      break;
    case kAnswered:
      if (segment_.link_req().load() == 0) acknowledge(now);
      break;
    case kAcknowledged:
      // Only the client served writes link_req, and only after it has seen
      // link_pid name it: a 1 here is its next request, back to back, even
      // when a late claim of another client overwrote link_req_pid.
      if (segment_.link_req().load() == 1)
        answer(now);
      else if (segment_.link_req_pid().load() != client_)
        release_link(now);
      break;
    case kFree:
      break;
  }
}

void LinkService::serve_claim(Clock::time_point now) {
  // While the link is free, link_pid is the server's and 0: a value another
  // process left there would keep every client from claiming it for good.
  const std::int32_t stray = segment_.link_pid().load();
  if (stray != 0) {
    segment_.link_pid().store(0);
    log_.detail("cleared link_pid %d, written while the link was free", static_cast<int>(stray));
  }
  const pid_t claimer = segment_.link_req_pid().load();
  if (claimer == 0) return;
  if (!process_alive(claimer)) {
    // A live client may be claiming at this very moment: clear only the
    // dead pid, never a fresh claim.
    std::int32_t expected = claimer;
    if (segment_.link_req_pid().compare_exchange(expected, 0))
      log_.info("cleared the link claim of dead pid %d", static_cast<int>(claimer));
    return;
  }
  // A request flag left standing by an exchange that ended early must not
  // pass for this client's request; it writes its own only once granted.
  segment_.link_req().store(0);
  segment_.server_stat().store(shm::kNoAnswer);
  client_ = claimer;
  unacknowledged_block_ = -1;
  stall_limit_ = stall_limit_for(0);
  segment_.link_pid().store(claimer);
  log_.detail("link granted to pid %d", static_cast<int>(claimer));
  enter(kAwaitRequest, now);
}

void LinkService::answer(Clock::time_point now) {
  const std::int32_t bufsize = segment_.link_bufsize().load();
  const std::int32_t link_timeout = segment_.link_timeout().load();
  stall_limit_ = stall_limit_for(link_timeout);
  const BlockPool::Grant grant = pool_.grant(client_, bufsize, max_blocks_);
  if (grant.granted()) {
    const BlockRecord& record = pool_.table()[static_cast<std::size_t>(grant.index)];
    segment_.link_auftr_nr().store(static_cast<std::int8_t>(grant.index));
    segment_.server_stat().store(shm::kGranted);
    unacknowledged_block_ = grant.index;
    unacknowledged_generation_ = record.generation;
    log_.info("granted block %d to pid %d: buffer offset %d size %d (asked %d)", grant.index,
              static_cast<int>(client_), static_cast<int>(record.data_offset),
              static_cast<int>(record.data_size), static_cast<int>(bufsize));
  } else {
    segment_.server_stat().store(grant.refusal);
    log_.info(
        "refused pid %d a block of %d bytes: answer %d (%s)", static_cast<int>(client_),
        static_cast<int>(bufsize), grant.refusal,
        grant.refusal == shm::kRefusedNoBlock ? "no free job block" : "no buffer of that size");
  }
  enter(kAnswered, now);
}

void LinkService::acknowledge(Clock::time_point now) {
  segment_.server_stat().store(shm::kNoAnswer);
  unacknowledged_block_ = -1;
  log_.detail("answer read by pid %d", static_cast<int>(client_));
  enter(kAcknowledged, now);
}

void LinkService::release_link(Clock::time_point now) {
  segment_.link_pid().store(0);
  log_.detail("link released by pid %d", static_cast<int>(client_));
  client_ = 0;
  enter(kFree, now);
}

void LinkService::give_back(const char* why, Clock::time_point now) {
  log_.info("link exchange of pid %d %s in step %s: link given back", static_cast<int>(client_),
            why, step_name(step_));
  std::int32_t expected = client_;
  segment_.link_req_pid().compare_exchange(expected, 0);
  segment_.link_req().store(0);
  segment_.server_stat().store(shm::kNoAnswer);
  if (unacknowledged_block_ >= 0 && still_unacknowledged_grant()) {
    log_.info("revoked block %d of pid %d: its grant was never read", unacknowledged_block_,
              static_cast<int>(client_));
    pool_.release(unacknowledged_block_);
  }
  unacknowledged_block_ = -1;
  segment_.link_pid().store(0);
  client_ = 0;
  enter(kFree, now);
}

// The block may have gone meanwhile: removed by a 90 or reclaimed.
bool LinkService::still_unacknowledged_grant() const {
  const BlockRecord& record = pool_.table()[static_cast<std::size_t>(unacknowledged_block_)];
  return record.owned && record.generation == unacknowledged_generation_;
}

void LinkService::enter(Step next, Clock::time_point now) {
  step_ = next;
  step_since_ = now;
}

const char* LinkService::step_name(Step step) {
  switch (step) {
    case kFree:
      return "free";
    case kAwaitRequest:
      return "await request";
    case kAnswered:
      return "answered";
    case kAcknowledged:
      return "acknowledged";
  }
  return "?";
}

}  // namespace rk512::server
