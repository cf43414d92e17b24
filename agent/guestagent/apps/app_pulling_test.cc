/*
 * Tests the pull record's writing, its removal and the failures of both. Where the time matters,
 * the Pulling helper calls AppPulling directly with a fake clock; the other cases go through the
 * verb call and so use the real one. The fake executor holds the resulting file and can be told to
 * fail a command or a write.
 */
#include "agent/guestagent/apps/app_pulling.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shared/dashboard/records.h"
#include "testing/fake_clock.h"
#include "testing/guestagent/call_verb.h"
#include "testing/guestagent/fake_executor.h"

namespace pelmor::guestagent {
namespace {

using Commands = std::vector<std::vector<std::string>>;

// Spelled out rather than taken from the dashboard code, so a change of the path that the two
// sides share shows up here.
constexpr char kPath[] = "/run/pelmor/dashboard/pull-notes.json";

// Builds the VerbCall by hand, because the ordinary verb call offers no place to pass a clock.
guestfirmware::Outcome Pulling(testing::FakeExecutor& fake, base::Clock& clock,
                               std::string payload) {
  base::Context ctx = base::Context::Background();
  RunCheckedFunc run_checked = MakeRunChecked(ctx, fake);
  base::RawJson raw{std::move(payload)};
  return internal::AppPulling(VerbCall{ctx, fake, run_checked, raw}, clock);
}

TEST(AppPullingTest, WritesTheRecordWholeWithItsTimeInUtc) {
  testing::FakeExecutor fake;
  testing::FakeClock clock;
  fake.runner.Expect({"mkdir", "-p", "-m", "0700", "/run/pelmor/dashboard"}).Times(0);
  // The old record is longer than the new one and has mode 0600, so an overwrite in place would
  // leave a tail or the old mode behind.
  fake.AddFile(kPath, "an older, longer record that must not show through", 0600);
  // The key "x" is not part of the request and must be ignored, not refused.
  auto outcome = Pulling(fake, clock, R"({"app":"notes","size":100,"installedSize":250,"x":1})");
  ASSERT_FALSE(outcome.error) << outcome.error->message();
  EXPECT_EQ(fake.File(kPath),
            R"({"app":"notes","size":100,"installedSize":250,"started":"2024-01-01T00:00:00Z"})");
  EXPECT_EQ(fake.Mode(kPath), 0644u);
  // A repeat rewrites the time; sizes left out are written as zero.
  clock.Advance(std::chrono::seconds(90));
  outcome = Pulling(fake, clock, R"({"app":"notes"})");
  ASSERT_FALSE(outcome.error) << outcome.error->message();
  EXPECT_EQ(fake.File(kPath),
            R"({"app":"notes","size":0,"installedSize":0,"started":"2024-01-01T00:01:30Z"})");
}

TEST(AppPullingTest, DoneRemovesTheRecord) {
  testing::FakeExecutor fake;
  fake.runner.Expect({"rm", "-f", kPath});
  EXPECT_EQ(testing::CallVerb(fake, "app.pulling", R"({"app":"notes","done":true})").error, "");
  EXPECT_TRUE(fake.runner.Verify()) << fake.runner.Verify().error().message();

  testing::FakeExecutor failing;
  failing.runner.Expect({"rm", "-f", kPath}).ExitCode(1).Output("rm: read-only file system\n");
  // Only the exit status reaches the caller; what rm printed is left out.
  EXPECT_EQ(testing::CallVerb(failing, "app.pulling", R"({"app":"notes","done":true})").error,
            "app.pulling: exit status 1");
}

TEST(AppPullingTest, FailuresAndRefusals) {
  testing::FakeExecutor unsafe;
  // The empty name, parent steps, a leading dash and a slash are each refused by the name check.
  for (std::string_view app : {"", "..", "../etc", "-f", "a/b"}) {
    EXPECT_THAT(
        testing::CallVerb(unsafe, "app.pulling", R"({"app":")" + std::string(app) + R"("})").error,
        ::testing::StartsWith("app: unsafe unit filename"))
        << app;
  }
  // The refusal has to come before the first command, so not even the folder is made.
  EXPECT_TRUE(unsafe.runner.Commands().empty());

  testing::FakeExecutor no_folder;
  no_folder.runner.Expect({"mkdir", "-p", "-m", "0700", "/run/pelmor/dashboard"})
      .ExitCode(1)
      .Output("mkdir: no room\n");
  EXPECT_EQ(testing::CallVerb(no_folder, "app.pulling", R"({"app":"notes"})").error,
            "app.pulling: exit status 1");

  testing::FakeExecutor no_write;
  // Any mkdir succeeds here, so the failure can come only from the write; its own text follows the
  // verb's name.
  no_write.runner.ExpectPrefix({"mkdir"});
  no_write.FailWrite(kPath, base::Error("disk full"));
  EXPECT_EQ(testing::CallVerb(no_write, "app.pulling", R"({"app":"notes"})").error,
            "app.pulling: disk full");
}

}  // namespace
}  // namespace pelmor::guestagent
