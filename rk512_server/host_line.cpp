/*
 * Passes each of the controller's telegrams to the host blocks and turns the answer into the
 * line's form; it keeps no state of its own, so locking is left to HostBlocks.
 */
#include "host_line.h"

#include <chrono>

namespace rk512::server {

namespace {

// kNotHostBlock also carries error 0, so ours has to be looked at before error.
line::Served served(const HostResult& r) {
  line::Served s;
  s.ours = r.outcome != HostOutcome::kNotHostBlock;
  s.error = r.error;
  return s;
}

// The wall time is the status view's only: the line itself reads no clock.
HostBlocks::WallTime wall_now() {
  return std::chrono::system_clock::now();
}

}  // namespace

line::Served HostLine::check_send(const DataAddress& a) {
  return served(blocks_.controller_check(a.dwtyp, a.dbnr, a.dwnr, static_cast<std::size_t>(a.dwanz),
                                         a.kmbyte, a.kmbit, wall_now()));
}

line::Served HostLine::serve_send(const DataAddress& a, std::span<const std::uint16_t> words) {
  return served(
      blocks_.controller_send(a.dwtyp, a.dbnr, a.dwnr, words, a.kmbyte, a.kmbit, wall_now()));
}

line::Served HostLine::serve_fetch(const DataAddress& a) {
  std::vector<std::uint16_t> words(static_cast<std::size_t>(a.dwanz));
  line::Served s = served(
      blocks_.controller_fetch(a.dwtyp, a.dbnr, a.dwnr, words, a.kmbyte, a.kmbit, wall_now()));
  // A refused FETCH leaves the buffer at zeros, so the words go out only without an error.
  if (s.ours && s.error == 0) s.words = std::move(words);
  return s;
}

}  // namespace rk512::server
