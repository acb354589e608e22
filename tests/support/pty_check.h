// Whether this machine can make pseudo-terminals, for the tests that put a
// line on one. Without /dev/pts (a minimal container) they skip with the
// reason instead of failing on an exception; the skip message carries
// kNoPtySkip, which .ci/run looks for so that CI never passes by skipping.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace rk512::test {

inline constexpr char kNoPtySkip[] = "needs pseudo-terminals";

// Empty when an openpty pair can be made; else what failed. Tried once per
// process.
const std::string& pty_unavailable_reason();

}  // namespace rk512::test

// At the start of a test (or its fixture's SetUp) that needs a pty.
#define RK512_SKIP_WITHOUT_PTYS()                                                    \
  do {                                                                               \
    if (const std::string& rk512_pty_why = ::rk512::test::pty_unavailable_reason();  \
        !rk512_pty_why.empty())                                                      \
      GTEST_SKIP() << ::rk512::test::kNoPtySkip << " (/dev/pts): " << rk512_pty_why; \
  } while (0)
