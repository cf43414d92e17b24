/*
 * Checks who leaves the clean-stop marker, who removes it and what the caller hears when a file
 * operation fails. The fake keeps files and commands apart: a scripted rm or sync does not change
 * the fake's files, so a removal is proved by the expected command and a write by the file's
 * content.
 */
#include "agent/guestagent/apps/clean_stop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/guestagent/fake_executor.h"
#include "testing/log_capture.h"

namespace pelmor::guestagent {
namespace {

constexpr char kMarker[] = "/var/lib/pelmor/.apps/abc.clean";

TEST(CleanStopTest, OnlyASuccessfulStopLeavesTheMarker) {
  // The match is exact: the empty result and "success" with a trailing blank both count as an
  // unclean stop.
  struct Case {
    std::string result;
    bool marked;
  } cases[] = {
      {"success", true},  {"exit-code", false}, {"signal", false},
      {"timeout", false}, {"", false},          {"success ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    testing::FakeExecutor fake;
    if (c.marked) {
      // This case starts without a marker, so the content checked at the end can only come from
      // RecordAppStop itself.
      fake.runner.Expect({"sync", "-f", kMarker});
    } else {
      // An old marker lies ready, and the unclean result must ask for its removal.
      fake.AddFile(kMarker, "success\n");
      fake.runner.Expect({"rm", "-f", kMarker});
    }
    EXPECT_TRUE(RecordAppStop(base::Context::Background(), fake, "abc", c.result));
    EXPECT_TRUE(fake.runner.Verify()) << fake.runner.Verify().error().message();
    // Holds in both cases: written by a clean stop, or still there because the scripted rm leaves
    // the fake's file alone.
    EXPECT_EQ(fake.File(kMarker), "success\n");
  }
}

TEST(CleanStopTest, FailuresAndUnsafeNames) {
  // Empty, with either kind of slash, and with two dots inside the name; each is refused although
  // the stop was a success.
  for (std::string_view app : {"", "a/b", "a\\b", "a..b"}) {
    testing::FakeExecutor fake;
    auto recorded = RecordAppStop(base::Context::Background(), fake, app, "success");
    ASSERT_FALSE(recorded) << app;
    EXPECT_THAT(recorded.error().message(), ::testing::StartsWith("app: unsafe unit filename"));
    EXPECT_TRUE(fake.runner.Commands().empty());
  }
  testing::FakeExecutor fake;
  // A failed write is returned unchanged, and no sync is scripted because there is nothing to
  // flush.
  fake.FailWrite(kMarker, base::Error("open /var/lib/pelmor/.apps/abc.clean: read-only"));
  auto recorded = RecordAppStop(base::Context::Background(), fake, "abc", "success");
  ASSERT_FALSE(recorded);
  EXPECT_EQ(recorded.error().message(), "open /var/lib/pelmor/.apps/abc.clean: read-only");
  fake.runner.Expect({"rm", "-f", kMarker}).Output("rm: read-only file system\n").ExitCode(1);
  recorded = RecordAppStop(base::Context::Background(), fake, "abc", "signal");
  ASSERT_FALSE(recorded);
  EXPECT_EQ(recorded.error().message(),
            "rm -f /var/lib/pelmor/.apps/abc.clean: exit status 1: rm: read-only file system");
}

TEST(CleanStopTest, AMarkerThatCannotBeSpentStillReadsQuiescedAndIsLogged) {
  testing::FakeExecutor fake;
  testing::LogCapture log;
  // No marker exists yet, so the answer is a crash. The single line expected at the end shows that
  // this call logged nothing.
  EXPECT_EQ(internal::consumeCleanStop(base::Context::Background(), fake, "abc", log.log()),
            kCrash);
  // An empty file counts as a marker too, since only its presence matters.
  fake.AddFile(kMarker, "");
  fake.runner.Expect({"rm", "-f", kMarker}).Output("rm: busy\n").ExitCode(1);
  EXPECT_EQ(internal::consumeCleanStop(base::Context::Background(), fake, "abc", log.log()),
            kQuiesced);
  EXPECT_THAT(log.Lines(),
              ::testing::ElementsAre(
                  "ring abc: could not spend the clean-stop marker (rm -f "
                  "/var/lib/pelmor/.apps/abc.clean: exit status 1: rm: busy); the next member "
                  "may claim more than it should"));
}

}  // namespace
}  // namespace pelmor::guestagent
