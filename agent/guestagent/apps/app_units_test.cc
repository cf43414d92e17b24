/*
 * Checks the unit functions directly and the image pull through its verb, with a fake executor
 * that records commands and holds files. The expected command lists are exact and ordered, since
 * the order of removals, stops and reloads is part of what is being tested. Captured log lines
 * show which failures were passed over.
 */
#include "agent/guestagent/apps/app_units.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/guestagent/call_verb.h"
#include "testing/guestagent/fake_executor.h"
#include "testing/log_capture.h"

namespace pelmor::guestagent::internal {
namespace {

using ::testing::ElementsAre;
using Commands = std::vector<std::vector<std::string>>;
using Answer = testing::VerbAnswer;

std::string InDir(std::string_view name) {
  return std::string(kQuadletDir) + "/" + std::string(name);
}

// Fills in just the files; the unit lists stay empty because writeUnits and writeStarted do not
// look at them.
quadlet::Rendered Files(std::map<std::string, std::string> files) {
  quadlet::Rendered r;
  r.files = std::move(files);
  return r;
}

TEST(AppUnitFilesTest, OrphansGoAndChangesAreThoseSinceTheLastStart) {
  testing::FakeExecutor fake;
  fake.runner.ExpectMatching("anything", [](const auto&) { return true; }).Times(0);
  fake.AddFile(InDir("pelmor-gone.pod"), "x");
  // Lies in the same folder without the product's prefix, so no rm for it may appear in the
  // commands below.
  fake.AddFile(InDir("mine.container"), "y");
  quadlet::Rendered r = Files({{"pelmor-a.pod", "pod"}, {"pelmor-a-web.container", "web"}});
  auto changed = writeUnits(base::Context::Background(), fake, r);
  ASSERT_TRUE(changed);
  // Nothing has been recorded as started yet, so both files count as changed.
  EXPECT_EQ(*changed, (std::set<std::string>{"pelmor-a-web.container", "pelmor-a.pod"}));
  EXPECT_EQ(fake.runner.Commands(), (Commands{{"mkdir", "-p", kQuadletDir},
                                              {"rm", "-f", InDir("pelmor-gone.pod")},
                                              {"systemctl", "daemon-reload"}}));
  // The record's lines in any order, one without a blank ignored.
  fake.AddFile(kAppsStartedPath, "pelmor-a.pod " + sum("pod") +
                                     "\nnoblank\npelmor-a-web.container " + sum("old") + "\n");
  // The pod's digest matches its text, while the container was recorded with "old" and now reads
  // "web", so just the container is reported.
  EXPECT_EQ(*writeUnits(base::Context::Background(), fake, r),
            (std::set<std::string>{"pelmor-a-web.container"}));
  // The unchanged file is in place as well: being left out of the result does not mean it was
  // skipped.
  EXPECT_EQ(*fake.File(InDir("pelmor-a.pod")), "pod");
  EXPECT_EQ(fake.runner.Commands().back(),
            (std::vector<std::string>{"systemctl", "daemon-reload"}));

  ASSERT_TRUE(writeStarted(fake, r));
  // The names come out sorted, and '-' sorts before '.', so the container's line precedes the
  // pod's.
  EXPECT_EQ(*fake.File(kAppsStartedPath),
            "pelmor-a-web.container " + sum("web") + "\npelmor-a.pod " + sum("pod") + "\n");
  // Once the digests are recorded the same rendering reports no change, which closes the loop
  // between the two functions.
  EXPECT_TRUE(writeUnits(base::Context::Background(), fake, r)->empty());

  // A leading dash could be read as an option by a command, so the name is refused.
  auto unsafe = writeUnits(base::Context::Background(), fake, Files({{"-x.pod", ""}}));
  ASSERT_FALSE(unsafe);
  EXPECT_EQ(unsafe.error().message(), R"(app: unsafe unit filename "-x.pod")");
}

TEST(StopTest, UnrenderedAndOneAppLastFirst) {
  testing::FakeExecutor fake;
  fake.runner.ExpectMatching("anything", [](const auto&) { return true; }).Times(0);
  testing::LogCapture logs;
  quadlet::Rendered kept;
  kept.units = {"pelmor-a-pod.service"};
  // There is no unit list yet, so the call has nothing to compare with and must run no command.
  stopUnrendered(base::Context::Background(), fake, kept, logs.log());
  EXPECT_TRUE(fake.runner.Commands().empty());
  // The padded name must be trimmed and the empty line dropped, or systemctl would be asked to
  // stop a unit with blanks or no name.
  fake.AddFile(kAppsUnitsPath,
               "pelmor-a-pod.service\n  pelmor-b-pod.service \n\npelmor-b-x.service\n");
  stopUnrendered(base::Context::Background(), fake, kept, logs.log());
  EXPECT_EQ(fake.runner.Commands(), (Commands{{"systemctl", "stop", "pelmor-b-x.service"},
                                              {"systemctl", "stop", "pelmor-b-pod.service"}}));

  testing::FakeExecutor one;
  // The first stop fails, to show that the two after it still run.
  one.runner.Expect({"systemctl", "stop", "pelmor-a-db.service"}).ExitCode(5);
  one.runner.ExpectMatching("anything", [](const auto&) { return true; }).Times(0);
  quadlet::Rendered app;
  app.units = {"pelmor-a-pod.service", "pelmor-a-web.service", "pelmor-a-db.service"};
  app.container_units = {"pelmor-a-web.service", "pelmor-a-db.service"};
  // Image units are given but must not be stopped, as they appear in neither list that stopApp
  // walks.
  app.image_units = {"pelmor-a-web-image.service"};
  stopApp(base::Context::Background(), one, app, logs.log());
  EXPECT_EQ(one.runner.Commands(), (Commands{{"systemctl", "stop", "pelmor-a-db.service"},
                                             {"systemctl", "stop", "pelmor-a-web.service"},
                                             {"systemctl", "stop", "pelmor-a-pod.service"}}));
  // The captured log has one line, for the failed stop. The earlier stops through the same log
  // succeeded and left nothing.
  EXPECT_THAT(logs.Lines(), ElementsAre("converge: stop pelmor-a-db.service: systemctl stop "
                                        "pelmor-a-db.service: exit status 5 (continuing)"));
}

TEST(AppWarmTest, PullsOnlyAMissingImageThroughASafeUnit) {
  const std::string ref = "registry.local/a@sha256:" + std::string(64, '1');
  const std::string payload = R"({"unit":"pelmor-a-web-image.service","ref":")" + ref + R"("})";
  testing::FakeExecutor present;
  // The exists check succeeds, so the single recorded command shows that no unit was restarted.
  present.runner.Expect({"podman", "image", "exists", ref});
  EXPECT_EQ(testing::CallVerb(present, "app.warm", payload), Answer{});
  EXPECT_EQ(present.runner.Commands(), (Commands{{"podman", "image", "exists", ref}}));

  testing::FakeExecutor missing;
  // Exit status 1 is podman's way of saying the image is absent, which leads on to the restart.
  missing.runner.Expect({"podman", "image", "exists", ref}).ExitCode(1);
  missing.runner.Expect({"systemctl", "restart", "pelmor-a-web-image.service"})
      .ExitCode(1)
      .Output("Job failed.\n");
  // The output's final newline is trimmed from the error.
  EXPECT_EQ(testing::CallVerb(missing, "app.warm", payload).error,
            "warm image (pelmor-a-web-image.service): exit status 1: Job failed.");

  testing::FakeExecutor refused;
  // As an argument "--force" would be taken for an option, so the name is refused before podman or
  // systemctl runs.
  EXPECT_EQ(testing::CallVerb(refused, "app.warm", R"({"unit":"--force","ref":"x"})").error,
            R"(app: unsafe unit filename "--force")");
  // An empty unit gets the message of warmImage, not the unsafe-name one, so the verb lets an
  // empty name through to it.
  EXPECT_EQ(testing::CallVerb(refused, "app.warm", R"({"unit":"","ref":"x"})").error,
            "warm image: need a unit and an image ref");
  EXPECT_TRUE(refused.runner.Commands().empty());
}

}  // namespace
}  // namespace pelmor::guestagent::internal
