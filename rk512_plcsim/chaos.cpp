/*
 * Draws pseudo-random numbers from one seeded state. The public draws share that state, so their
 * results depend on the order of calls.
 */
#include "chaos.h"

namespace rk512::plcsim {

ChaosDraws::ChaosDraws(const Chaos& settings) : settings_(settings), state_(settings.seed) {}

std::uint64_t ChaosDraws::next() {
  state_ += 0x9E3779B97F4A7C15ull;
  std::uint64_t z = state_;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

bool ChaosDraws::strikes(Fault fault) {
  const double chance = settings_.fault_percent[static_cast<std::size_t>(fault)] / 100.0;
  // A fault with no chance uses up no draw, so the numbers for the others do not shift.
  if (chance <= 0) return false;
  // The top 53 bits as a fraction in [0, 1).
  const double draw = static_cast<double>(next() >> 11) / 9007199254740992.0;
  return draw < chance;
}

std::uint32_t ChaosDraws::between(std::uint32_t low, std::uint32_t high) {
  if (high <= low) return low;
  // In 64 bits, because the full 32-bit range has 2^32 values.
  const std::uint64_t span = std::uint64_t{high} - low + 1;
  return low + static_cast<std::uint32_t>(next() % span);
}

std::uint32_t ChaosDraws::around(std::uint32_t ms) {
  const std::uint32_t spread = ms / 5;
  return between(ms - spread, ms + spread);
}

}  // namespace rk512::plcsim
