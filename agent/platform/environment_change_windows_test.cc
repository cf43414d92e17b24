/*
 * Sends the real broadcast to the desktop's windows and checks that it succeeds and returns in
 * under ten seconds on the steady clock.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "agent/platform/environment_change.h"

namespace pelmor::platform {
namespace {

TEST(EnvironmentChangeTest, TheBroadcastIsAnsweredWithinItsBound) {
  const auto start = std::chrono::steady_clock::now();
  base::Status sent = AnnounceEnvironmentChange();
  EXPECT_TRUE(sent) << sent.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace pelmor::platform
