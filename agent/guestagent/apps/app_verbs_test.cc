/*
 * Exercises the app verbs by name and JSON payload through a fake executor, which scripts the
 * commands and holds the files, so no real systemctl is run. CallVerb returns an error text and a
 * JSON result; in the answers compared whole, a failure carries an empty result and a success an
 * empty error. The unit verbs are judged by the argv they send and the manifest verb by the files
 * it reads.
 */
#include "agent/guestagent/apps/app_verbs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "testing/guestagent/call_verb.h"
#include "testing/guestagent/fake_executor.h"

namespace pelmor::guestagent {
namespace {

using Answer = testing::VerbAnswer;
using Commands = std::vector<std::vector<std::string>>;

TEST(AppUnitVerbsTest, StartAndStopRunSystemctlChecked) {
  testing::FakeExecutor fake;
  fake.runner.Expect({"systemctl", "start", "pelmor-app-x.service"});
  // Only the stop passes a job mode. Its scripted exit status 5 must come back as one error made
  // of the command line, the status and the output without its final line break.
  fake.runner
      .Expect({"systemctl", "--job-mode=ignore-dependencies", "stop", "pelmor-app-x.service"})
      .ExitCode(5)
      .Output("Failed to stop pelmor-app-x.service: Unit not loaded.\n");
  EXPECT_EQ(testing::CallVerb(fake, "app.start", R"({"unit":"pelmor-app-x.service"})").error, "");
  EXPECT_EQ(testing::CallVerb(fake, "app.stop", R"({"unit":"pelmor-app-x.service"})").error,
            "systemctl --job-mode=ignore-dependencies stop pelmor-app-x.service: exit status 5: "
            "Failed to stop pelmor-app-x.service: Unit not loaded.");
  EXPECT_TRUE(fake.runner.Verify()) << fake.runner.Verify().error().message();
}

// A nonzero exit goes with each "false" row, yet the expected error stays empty: the printed word
// decides, and a unit that is down is an answer rather than a failed verb. The last row covers a
// command that prints nothing.
TEST(AppUnitVerbsTest, ActiveReadsOnlyTheWord) {
  struct Case {
    std::string output;
    int exit;
    std::string want;
  } cases[] = {
      {"active\n", 0, "true"},      {"failed\n", 3, "false"}, {"inactive\n", 3, "false"},
      {"activating\n", 3, "false"}, {"", 4, "false"},
  };
  for (const Case& c : cases) {
    testing::FakeExecutor fake;
    fake.runner.Expect({"systemctl", "is-active", "a.service"}).Output(c.output).ExitCode(c.exit);
    EXPECT_EQ(testing::CallVerb(fake, "app.active", R"({"unit":"a.service"})"),
              (Answer{"", c.want}))
        << c.output;
  }
}

TEST(AppUnitVerbsTest, UnsafeUnitNamesRunNothing) {
  for (std::string_view verb : {"app.start", "app.stop", "app.active"}) {
    // Covers the empty name, two leading dashes that systemctl would read as options, two names
    // with a slash and one with a blank.
    for (std::string_view unit :
         {"", "--all", "-x.service", "../x.service", "a/b.service", "a b.service"}) {
      // A fresh fake for each pair, so that an empty command list speaks for this one call.
      testing::FakeExecutor fake;
      const std::string payload = R"({"unit":")" + std::string(unit) + R"("})";
      Answer answer = testing::CallVerb(fake, verb, payload);
      EXPECT_THAT(answer.error, ::testing::StartsWith("app: unsafe unit filename \""))
          << verb << " " << unit;
      EXPECT_TRUE(fake.runner.Commands().empty()) << verb << " " << unit;
    }
    // With no payload the call fails in the JSON decoding, before there is a unit name to check.
    testing::FakeExecutor fake;
    EXPECT_EQ(testing::CallVerb(fake, verb).error, "unexpected end of JSON input");
  }
}

TEST(AppInstalledTest, OnlyAMissingManifestIsNotInstalled) {
  testing::FakeExecutor fake;
  fake.AddFile("/var/lib/pelmor/.apps/notes.json", R"({"name":"notes"})");
  fake.AddDir("/var/lib/pelmor/.apps/folder.json");
  fake.AddFile("/var/lib/pelmor/.apps/locked.json", "{}");
  // The file exists but its read fails with EACCES, which sets "locked" apart from "absent", where
  // there is no file at all.
  fake.FailRead("/var/lib/pelmor/.apps/locked.json",
                base::Error::FromErrno(EACCES, "open", "/var/lib/pelmor/.apps/locked.json"));
  struct Case {
    std::string name;
    // The manifest text is returned as a JSON string, so its own quotes are escaped. A missing
    // manifest gives the two-character result "", an encoded empty string, while a failure gives
    // no result at all.
    Answer want;
  } cases[] = {
      {"notes", {"", R"("{\"name\":\"notes\"}")"}},
      {"absent", {"", R"("")"}},
      {"folder", {"app.installed: read /var/lib/pelmor/.apps/folder.json: is a directory", ""}},
      {"locked", {"app.installed: open /var/lib/pelmor/.apps/locked.json: permission denied", ""}},
      {"..", {R"(app: unsafe unit filename "..")", ""}},
      {"../x", {R"(app: unsafe unit filename "../x")", ""}},
      {"a/b", {R"(app: unsafe unit filename "a/b")", ""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(testing::CallVerb(fake, "app.installed", R"({"name":")" + c.name + R"("})"), c.want)
        << c.name;
  }
  // One fake served every row, so this shows that neither the reads nor the refusals ran a
  // command.
  EXPECT_TRUE(fake.runner.Commands().empty());
}

// No reply is prepared for the first URL and the second is empty; both must give false with an
// empty error.
TEST(AppHealthTest, NeverFails) {
  testing::FakeExecutor fake;
  EXPECT_EQ(testing::CallVerb(fake, "app.health", R"({"url":"https://127.0.0.1/"})"),
            (Answer{"", "false"}));
  EXPECT_EQ(testing::CallVerb(fake, "app.health", R"({"url":""})"), (Answer{"", "false"}));
}

}  // namespace
}  // namespace pelmor::guestagent
