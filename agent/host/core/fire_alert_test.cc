/*
 * Checks how an alert is delivered, using a probe notifier that can record the deadline it was
 * given, block or fail, and a log capture that shows what was reported. The blocking case calls
 * the internal function, to avoid waiting out the full bound.
 */
#include "agent/host/core/fire_alert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "testing/log_capture.h"
#include "testing/probe_notifier.h"

namespace pelmor::host {
namespace {

using ::testing::ElementsAre;

using testing::ProbeNotifier;

// The key "clock" and the kind "open" are what the expected log lines show in brackets.
const notify::Alert kAlert{"clock", "open", "warning", "Pelmor: t", "b"};

TEST(FireAlert, EachRaiseIsBoundedToTenSeconds) {
  ProbeNotifier n;
  testing::LogCapture log;
  auto before = std::chrono::steady_clock::now();
  fireAlert(base::Context::Background(), &n, log.log(), kAlert);
  ASSERT_EQ(n.Got().size(), 1u);
  EXPECT_EQ(n.Got()[0].key, "clock");
  ASSERT_TRUE(n.Deadline().has_value());
  // The deadline was set between the two clock readings, so it must lie between each of them plus
  // ten seconds.
  EXPECT_GE(*n.Deadline(), before + std::chrono::seconds(10));
  EXPECT_LE(*n.Deadline(), std::chrono::steady_clock::now() + std::chrono::seconds(10));
  EXPECT_TRUE(log.Lines().empty());
}

TEST(FireAlert, ANotifierThatBlocksIsLeftAtTheBoundAndLogged) {
  ProbeNotifier n;
  n.block = true;
  testing::LogCapture log;
  auto before = std::chrono::steady_clock::now();
  internal::fireAlert(base::Context::Background(), &n, log.log(), kAlert,
                      std::chrono::milliseconds(50));
  // Five seconds leaves room for a slow machine, yet is short of the ten-second default, so
  // ignoring the 50 ms bound would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  EXPECT_THAT(log.Lines(),
              ElementsAre("alert delivery failed (clock open): context deadline exceeded"));
}

TEST(FireAlert, FailuresAreLoggedAndNoNotifierIsNothing) {
  ProbeNotifier n;
  n.fail = base::Error("push: 502 Bad Gateway");
  testing::LogCapture log;
  fireAlert(base::Context::Background(), &n, log.log(), kAlert);
  // Without a notifier nothing is logged, so the one expected line comes from the call before.
  fireAlert(base::Context::Background(), nullptr, log.log(), kAlert);
  EXPECT_THAT(log.Lines(),
              ElementsAre("alert delivery failed (clock open): push: 502 Bad Gateway"));
}

}  // namespace
}  // namespace pelmor::host
