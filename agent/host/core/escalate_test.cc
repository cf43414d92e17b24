/*
 * Sends three failed steps through escalate to a probe notifier and compares the alert that
 * arrives, which covers both the text and the hand-over to fireAlert.
 */
#include "agent/host/core/escalate.h"

#include <gtest/gtest.h>

#include "testing/probe_notifier.h"

namespace pelmor::host {
namespace {

using testing::ProbeNotifier;

TEST(Escalate, KeyTitleAndBodyFollowTheKind) {
  // The cases differ in what `after` holds: a clause opened by a semicolon, one opened by a space,
  // and nothing. The body must join up correctly in each.
  struct Case {
    std::string subject, kind, target, after, key, title, body;
  } cases[] = {
      {"pelmor-agent", "agent self-update", "v2.20261226.1", "; nothing changed",
       "upgrade-rolled-back:agent-self-update", "Pelmor: agent self-update failed",
       "pelmor-agent: agent self-update to v2.20261226.1 failed; nothing changed \u2014 boom"},
      {"this machine", "guest OS upgrade", "stable", " and rolled back",
       "upgrade-rolled-back:guest-os-upgrade", "Pelmor: guest OS upgrade failed",
       "this machine: guest OS upgrade to stable failed and rolled back \u2014 boom"},
      {"oak.example", "cert renewal", "oak.example", "", "upgrade-rolled-back:cert-renewal",
       "Pelmor: cert renewal failed",
       "oak.example: cert renewal to oak.example failed \u2014 boom"},
  };
  for (const Case& c : cases) {
    ProbeNotifier n;
    // An empty log function is enough here, because fireAlert logs only when the notifier fails.
    escalate(base::Context::Background(), &n, base::Logf(), c.subject, c.kind, c.target, c.after,
             base::Error("boom"));
    // Stops the test before the first element is read from an empty list.
    ASSERT_EQ(n.Got().size(), 1u);
    notify::Alert a = n.Got()[0];
    EXPECT_EQ(a.key, c.key);
    EXPECT_EQ(a.kind, "event");
    EXPECT_EQ(a.severity, "info");
    EXPECT_EQ(a.title, c.title);
    EXPECT_EQ(a.body, c.body);
  }
}

}  // namespace
}  // namespace pelmor::host
