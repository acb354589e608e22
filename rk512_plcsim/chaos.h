// The draws of --chaos: whether a fault strikes at an occurrence of what it
// names, how long a storm of it lasts, how late a late answer is. A
// generator of its own (splitmix64) with its own mapping to ranges, so that
// one seed draws the same numbers with every compiler and library; what the
// draws meet on the line still depends on timing.
#pragma once

#include <cstdint>

#include "plcsim_options.h"

namespace rk512::plcsim {

class ChaosDraws {
 public:
  explicit ChaosDraws(const Chaos& settings);

  // Whether fault strikes at this occurrence, with its chance.
  bool strikes(Fault fault);
  // A whole number from low to high, both included.
  std::uint32_t between(std::uint32_t low, std::uint32_t high);
  // A time around ms: from ms - ms/5 to ms + ms/5, so that about half the
  // draws fall before ms and half after.
  std::uint32_t around(std::uint32_t ms);

 private:
  std::uint64_t next();
  Chaos settings_;
  std::uint64_t state_;
};

}  // namespace rk512::plcsim
