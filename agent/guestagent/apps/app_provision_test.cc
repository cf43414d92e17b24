/*
 * Drives app.render through the verb call with JSON payloads, and checks both the commands run and
 * the unit files left in the fake executor. One part takes the full path, with a stale file to
 * remove. The other stops it at a failing write, to pin down what stays behind.
 */
#include "agent/guestagent/apps/app_provision.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/guestagent/call_verb.h"
#include "testing/guestagent/fake_executor.h"

namespace pelmor::guestagent::internal {
namespace {

TEST(RenderTest, RemovesTheStaleWritesInNameOrderAndReloads) {
  testing::FakeExecutor fake;
  fake.runner.Expect({"mkdir", "-p", "/run/containers/systemd"});
  // A stale file that is already gone is no failure.
  fake.runner.Expect({"rm", "-f", "/run/containers/systemd/pelmor-old.pod"})
      .Output("rm: cannot remove\n")
      .ExitCode(1);
  fake.runner.Expect({"systemctl", "daemon-reload"});
  // An empty answer means success, although the rm above exited with 1: its result is ignored.
  EXPECT_EQ(testing::CallVerb(fake, "app.render",
                              R"({"files":{"pelmor-a.pod":"[Pod]\n","pelmor-a-web.container":"x"},)"
                              R"("stale":["pelmor-old.pod"]})"),
            (testing::VerbAnswer{}));
  EXPECT_TRUE(fake.runner.Verify()) << fake.runner.Verify().error().message();
  EXPECT_EQ(fake.File("/run/containers/systemd/pelmor-a.pod"), "[Pod]\n");
  EXPECT_EQ(fake.File("/run/containers/systemd/pelmor-a-web.container"), "x");

  // The first write that fails ends the render before the reload; earlier files stay written.
  testing::FakeExecutor failing;
  // No stale names are sent, so no rm is scripted, and no daemon-reload either, since the render
  // must end before it.
  failing.runner.Expect({"mkdir", "-p", "/run/containers/systemd"});
  failing.FailWrite("/run/containers/systemd/b.pod", base::Error("open b.pod: no space"));
  // The payload lists c, a, b, but the files go out as a, b, c: a.pod is written, b.pod fails and
  // c.pod is never reached. In payload order c.pod would exist.
  EXPECT_EQ(
      testing::CallVerb(failing, "app.render", R"({"files":{"c.pod":"c","a.pod":"a","b.pod":"b"}})")
          .error,
      "open b.pod: no space");
  EXPECT_EQ(failing.File("/run/containers/systemd/a.pod"), "a");
  EXPECT_FALSE(failing.File("/run/containers/systemd/c.pod"));
  EXPECT_TRUE(failing.runner.Verify());
}

}  // namespace
}  // namespace pelmor::guestagent::internal
