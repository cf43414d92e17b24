/*
 * Checks the address for an IPv4, an IPv6 and an empty IP, which stays empty.
 */
#include "agent/guestagent/deadman/gate_addr.h"

#include <gtest/gtest.h>

namespace pelmor::deadman {
namespace {

TEST(GateAddr, BracketsIPv6AndLeavesEmptyEmpty) {
  EXPECT_EQ(GateAddr("10.0.2.15"), "10.0.2.15:7790");
  EXPECT_EQ(GateAddr("fd00::5"), "[fd00::5]:7790");
  EXPECT_EQ(GateAddr(""), "");
}

}  // namespace
}  // namespace pelmor::deadman
