#include "read_planner.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace rk512::server::plan {

namespace {

std::int32_t end_of(const DataAddress& a) {
  return a.dwnr + a.dwanz;
}

bool same_memory(const DataAddress& a, const DataAddress& b) {
  return a.dwtyp == b.dwtyp && a.dbnr == b.dbnr && a.cpu_nr == b.cpu_nr;
}

// A write changes words that the read of b returns.
bool overlaps(const DataAddress& a, const DataAddress& b) {
  return same_memory(a, b) && a.dwnr < end_of(b) && b.dwnr < end_of(a);
}

// One telegram header for both: the coordination flag goes with the read.
bool same_header(const DataAddress& a, const DataAddress& b) {
  return same_memory(a, b) && a.kmbyte == b.kmbyte && a.kmbit == b.kmbit;
}

// The words that no range of ranges covers between the first and the last.
std::int32_t waste_of(std::vector<std::pair<std::int32_t, std::int32_t>> ranges) {
  std::sort(ranges.begin(), ranges.end());
  std::int32_t waste = 0;
  std::int32_t reached = ranges.front().first;
  for (const auto& [first, end] : ranges) {
    if (first > reached) waste += first - reached;
    reached = std::max(reached, end);
  }
  return waste;
}

// Whether the read of group (serving the ranges in members) may take in b.
bool fits(const std::vector<std::pair<std::int32_t, std::int32_t>>& members,
          const DataAddress& group, const DataAddress& b, const MergeRules& rules) {
  if (!same_header(group, b)) return false;
  const std::int32_t first = std::min(group.dwnr, b.dwnr);
  const std::int32_t end = std::max(end_of(group), end_of(b));
  const std::int32_t longest = std::max({group.dwanz, b.dwanz, rules.limit_words});
  if (end - first > longest) return false;
  auto with = members;
  with.emplace_back(b.dwnr, end_of(b));
  return waste_of(std::move(with)) <= rules.waste_words;
}

}  // namespace

bool mergeable(const DataAddress& a, const DataAddress& b, const MergeRules& rules) {
  return rules.on() && fits({{a.dwnr, end_of(a)}}, a, b, rules);
}

std::vector<LineJob> plan(std::span<const Request> queue, Clock::time_point now,
                          const MergeRules& rules) {
  std::vector<LineJob> jobs;
  std::vector<bool> taken(queue.size(), false);
  // A write between request j and the read made for request i, on j's words.
  const auto write_between = [&](std::size_t i, std::size_t j) {
    const auto [lo, hi] = std::minmax(i, j);
    for (std::size_t k = lo + 1; k < hi; ++k)
      if (queue[k].kind == Kind::kWrite && overlaps(queue[k].address, queue[j].address))
        return true;
    return false;
  };
  for (std::size_t i = 0; i < queue.size(); ++i) {
    if (taken[i]) continue;
    const Request& r = queue[i];
    if (r.kind == Kind::kPollRead && now < r.due) continue;
    taken[i] = true;
    LineJob job{r.kind == Kind::kWrite, r.address, {i}};
    if (job.write || !rules.on()) {
      jobs.push_back(std::move(job));
      continue;
    }
    std::vector<std::pair<std::int32_t, std::int32_t>> members{{r.address.dwnr, end_of(r.address)}};
    // Until nothing more fits: a range taken in may bridge a gap that
    // kept an earlier one out.
    for (bool grew = true; grew;) {
      grew = false;
      for (std::size_t j = 0; j < queue.size(); ++j) {
        const Request& o = queue[j];
        if (taken[j] || o.kind == Kind::kWrite) continue;
        if (o.kind == Kind::kPollRead && now < o.due - rules.window) continue;
        if (!fits(members, job.address, o.address, rules) || write_between(i, j)) continue;
        taken[j] = true;
        grew = true;
        members.emplace_back(o.address.dwnr, end_of(o.address));
        const std::int32_t first = std::min(job.address.dwnr, o.address.dwnr);
        const std::int32_t end = std::max(end_of(job.address), end_of(o.address));
        job.address.dwnr = first;
        job.address.dwanz = end - first;
        job.serves.push_back(j);
      }
    }
    jobs.push_back(std::move(job));
  }
  return jobs;
}

bool may_join(Clock::duration raster, Clock::duration group_raster) {
  if (raster <= Clock::duration::zero() || group_raster <= Clock::duration::zero()) return false;
  return raster % group_raster == Clock::duration::zero() ||
         group_raster % raster == Clock::duration::zero();
}

// The first point at or after now on both grids' common slots within the
// finer one: the group's slots when its raster is the finer, else the
// group's phase at this poll's raster.
Clock::time_point joined_start(Clock::time_point now, Clock::duration raster,
                               Clock::time_point group_next, Clock::duration group_raster) {
  const Clock::duration step = std::min(raster, group_raster);
  Clock::duration ahead = (group_next - now) % step;
  if (ahead < Clock::duration::zero()) ahead += step;
  return now + ahead;
}

}  // namespace rk512::server::plan
