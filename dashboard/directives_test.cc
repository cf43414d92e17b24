/*
 * These tests drive Send through a FakeAdminPort whose lambda plays the host, and AwaitView
 * through counting predicates. The fake records what was sent, so the directive is checked along
 * with the result. The timing tests use the real steady clock and therefore assert ranges, not
 * exact durations.
 */
#include "dashboard/directives.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "testing/fake_admin_port.h"

namespace pelmor::dashboard {
namespace {

using namespace std::chrono_literals;

TEST(Send, OnlyDoneSucceedsAndTheHouseholdReadsTheDetail) {
  struct Case {
    base::Result<api::DirectiveOutcome> answer;
    std::string want;  // the detail, or "error: " and the error's text
  } cases[] = {
      {api::Done("", "42 GB"), "42 GB"},
      {api::Done(""), ""},
      {api::Failed("", "Photos could not be installed."), "error: Photos could not be installed."},
      {api::DirectiveOutcome{"", "rolled-back", "pull: timeout"}, "error: pull: timeout"},
      {api::DirectiveOutcome{"", "failed", ""}, "error: failed"},
      {base::Fail(base::Error(kErrNoAdminPort)), "error: this node's host offers no admin port"},
  };
  // A new port for each case keeps the count of sent directives at one.
  for (const Case& c : cases) {
    testing::FakeAdminPort port(
        [&](const base::Context&, const api::Directive&) { return c.answer; });
    base::Result<std::string> got =
        Send(base::Context::Background(), port, kinds::kAppUsage, "photos");
    // Success and failure are folded into one string, so a detail returned as an error, or the
    // reverse, fails the comparison.
    EXPECT_EQ(got ? *got : "error: " + got.error().message(), c.want);
    ASSERT_EQ(port.Sent().size(), 1u);
    EXPECT_EQ(port.Sent()[0].kind, "app-usage");
    EXPECT_EQ(port.Sent()[0].payload, "photos");
  }
}

TEST(Send, TheWaitBoundsSubmit) {
  base::Duration seen{};
  testing::FakeAdminPort port([&](const base::Context& ctx, const api::Directive& d) {
    // Some time has passed since the deadline was set, so the remainder is slightly under the
    // wait; the bounds below allow one second for that.
    seen = *ctx.Deadline() - std::chrono::steady_clock::now();
    return base::Result<api::DirectiveOutcome>(api::Done(d.id));
  });
  ASSERT_TRUE(Send(base::Context::Background(), port, kinds::kAppCacheEmpty, "x"));
  EXPECT_GT(seen, 119s);
  EXPECT_LE(seen, 120s);
  // The explicit 10 s must win over the 30 s that kAppMembers carries.
  ASSERT_TRUE(Send(base::Context::Background(), port, kinds::kAppMembers, "x", 10s));
  EXPECT_GT(seen, 9s);
  EXPECT_LE(seen, 10s);
}

TEST(AwaitView, StopsWhenTheRecordsShowTheActOrTheWaitEnds) {
  std::atomic<int> looks = 0;
  AwaitView(base::Context::Background(), 15s, [&] { return ++looks == 3; });
  EXPECT_EQ(looks, 3);

  looks = 0;
  auto start = std::chrono::steady_clock::now();
  // The count never goes below zero, so the wait runs out; looks fall near 0, 200, 400 and 500 ms.
  AwaitView(base::Context::Background(), 500ms, [&] { return ++looks < 0; });
  EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
  EXPECT_GE(looks, 3);
  EXPECT_LE(looks, 5);  // every 200 ms, not a busy loop

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  start = std::chrono::steady_clock::now();
  // Cancelling inside the first look leaves the WaitFor after it to end the loop long before 15 s.
  AwaitView(ctx, 15s, [&, cancel = cancel] {
    cancel();
    return false;
  });
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

}  // namespace
}  // namespace pelmor::dashboard
