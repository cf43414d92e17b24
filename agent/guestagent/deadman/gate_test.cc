/*
 * Steps a fake clock through publishes and checks each rendered line, without opening a socket.
 */
#include "agent/guestagent/deadman/gate.h"

#include <gtest/gtest.h>

#include "base/rfc3339.h"

namespace pelmor::deadman {
namespace {

using namespace std::chrono_literals;

TEST(GateTest, RendersUnknownThenTheAgeOfTheLastPublish) {
  base::Time now = *base::ParseRFC3339("2026-12-26T10:00:00Z");
  Gate gate;
  // Captured by reference, so moving the local time moves the gate's clock.
  gate.Now = [&now] { return now; };
  EXPECT_EQ(gate.Render(), "pelmor-gate/1 allowed=? age=?\n");
  gate.Publish(true, {});
  // 20.9 seconds render as 20, since the age is cut to whole seconds.
  now += 20s + 900ms;
  EXPECT_EQ(gate.Render(), "pelmor-gate/1 allowed=1 age=20\n");
  gate.Publish(false, {});
  EXPECT_EQ(gate.Render(), "pelmor-gate/1 allowed=0 age=0\n");
  now -= 1h;  // a clock stepped back never shows a negative age
  EXPECT_EQ(gate.Render(), "pelmor-gate/1 allowed=0 age=0\n");
  // The error outweighs the verdict passed with it.
  gate.Publish(true, base::Fail(base::Error("drbdsetup: exit status 1")));
  EXPECT_EQ(gate.Render(), "pelmor-gate/1 allowed=? age=?\n");
}

}  // namespace
}  // namespace pelmor::deadman
