#pragma once

// Tests that need a real peer (a program, root, QEMU, a network namespace) skip without it on a
// developer's machine. Under PELMOR_REQUIRE_PEERS=1, as CI runs, the same absence fails the test,
// so a green run means every peer test ran.

#include <gtest/gtest.h>

namespace pelmor::testing {

// True when PELMOR_REQUIRE_PEERS is set to a non-empty value other than "0".
bool PeersRequired();

}  // namespace pelmor::testing

// Skips the current test with `reason`, or fails it when peers are required. Like GTEST_SKIP, it
// returns from the calling function, so use it in a test body or a void helper.
#define PELMOR_SKIP_WITHOUT_PEER(reason)                                        \
  do {                                                                          \
    if (::pelmor::testing::PeersRequired()) {                                   \
      GTEST_FAIL() << "missing peer (PELMOR_REQUIRE_PEERS is set): " << reason; \
    } else {                                                                    \
      GTEST_SKIP() << reason;                                                   \
    }                                                                           \
  } while (0)
