// Ringing the server and waiting for a ring: the futex on the wake word of
// the segment (see the layout's wake fields). Not private futexes: the
// word is shared between processes.
#pragma once

#include <chrono>
#include <cstdint>

#include "rk512_shm_layout.h"

namespace rk512::shm {

// Adds 1 to the wake word and wakes whoever waits on it. Async-signal-safe
// (it keeps errno), so that a stop signal on any thread ends the wait.
void ring(SegmentView segment);

// Waits while the wake word still holds seen, at most timeout; a ring, a
// signal or the timeout ends it. Whatever ended it, the caller looks at the
// segment afresh.
void wait_for_ring(SegmentView segment, std::uint32_t seen, std::chrono::nanoseconds timeout);

}  // namespace rk512::shm
