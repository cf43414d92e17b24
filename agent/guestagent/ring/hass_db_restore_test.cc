/*
 * Tests the restore up to the stopping of the units: the shared slot, the refusals and the wording
 * of failures. No case here gets as far as staging a copy. install() prepares a volume with one
 * ring member and one answer to the is-active query, so a test whose restore gets that far twice
 * must add a second answer. A failed stop serves as the way out of restoreRecorder, which also
 * shows that the unit is started again.
 */
#include "agent/guestagent/ring/hass_db_restore.h"

#include <gmock/gmock.h>

#include <future>

#include "agent/guestagent/core/paths.h"
#include "gtest/gtest.h"
#include "testing/guestagent/call_verb.h"
#include "testing/guestagent/daemon_jobs.h"
#include "testing/guestagent/fake_executor.h"

namespace pelmor::guestagent::internal {
namespace {

using ::testing::IsEmpty;

// The stamp in the name is the same moment as the taken_at in the sidecar that install() writes.
const std::string kMember = "/var/lib/pelmor/data/.snapshots/home-assistant-clock-20261201T000000Z";
// The unit rendered for the container "core" in the manifest below; the two must change together.
const std::string kUnit = "pelmor-home-assistant-core.service";

// Home Assistant installed with one ring member whose app record says `record`.
void install(testing::FakeExecutor& fake, std::string_view record) {
  fake.AddFile(ManifestPath("home-assistant"),
               R"({"name":"home-assistant","version":"1","containers":[{"name":"core",)"
               R"("image":"ha@sha256:)" +
                   std::string(64, 'a') +
                   R"(","primary":true,"port":8123,"healthPath":"/",)"
                   R"("mounts":[{"tier":"data","dir":"config","path":"/config"}]}]})");
  fake.AddDir(kMember);
  fake.AddFile(kMember + ".json",
               R"({"app":"home-assistant","trigger":"clock","taken_at":"2026-12-01T00:00:00Z",)"
               R"("consistency":"quiesced"})");
  // The record decides whether the member may be restored: the state "clean" passes, "corrupt" is
  // refused.
  fake.AddFile(kMember + ".app.json", std::string(record));
  fake.runner.ExpectPrefix({"podman", "run"})
      .Output("{\"check\": \"ok\", \"detail\": \"ok\", \"schema\": 43}\n")
      .Times(0);
  // Success means that the unit is running, so the restore notes it as one to stop and start
  // again.
  fake.runner.Expect({"systemctl", "is-active", "--quiet", kUnit});
}

// Every systemctl command the restore ran, in order.
std::vector<std::vector<std::string>> unitCommands(const testing::FakeExecutor& fake) {
  std::vector<std::vector<std::string>> out;
  for (const auto& argv : fake.runner.Commands()) {
    // Queries count as well, so an empty list means that not even is-active was asked.
    if (argv.front() == "systemctl") out.push_back(argv);
  }
  return out;
}

base::Status restore(testing::FakeExecutor& fake, const RunCheckedFunc& run,
                     const std::string& member = kMember) {
  return hassDBRestore(base::Context::Background(), fake, RingEnv{}, run, member);
}

// Tries both directions of the exclusion: first a blocked check is in the slot when a restore
// comes, then a restore holds the slot when a check is started from within its stop command.
TEST(HassDBRestoreTest, ARunningCheckRefusesTheRestoreAndTheRestoreRefusesAChecks) {
  testing::FakeExecutor fake;
  install(fake, R"({"hass-db":{"state":"clean"}})");
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  testing::DaemonJobs daemon;
  ASSERT_TRUE(startDBCheck(daemon.jobs, [released](const base::Context&) {
    released.wait();
    return ::pelmor::hass::DBReport{};
  }));
  base::Status refused = restore(fake, MakeRunChecked(base::Context::Background(), fake));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "a recorder check is running");
  // The slot is asked for before anything else, so a refused restore has run no command at all.
  EXPECT_THAT(fake.runner.Commands(), IsEmpty());
  go.set_value();
  // Once the task has ended, taking its report empties the slot, so the refused start further down
  // can only come from the restore's hold.
  daemon.tasks.Wait();
  (void)dbCheckResult();

  // While the restore runs no check starts; a stop that fails starts the unit again.
  bool check_started = true;
  RunCheckedFunc run = [&](const std::string& command, const std::vector<std::string>& args) {
    // The stop is answered here and does not reach the fake, which is why the list of unit
    // commands below has a query and a start but no stop.
    if (args.front() == "stop") {
      check_started = startDBCheck(daemon.jobs,
                                   [](const base::Context&) { return ::pelmor::hass::DBReport{}; });
      return base::Status(base::Fail(base::Error("exit status 1")));
    }
    return MakeRunChecked(base::Context::Background(), fake)(command, args);
  };
  fake.runner.Expect({"systemctl", "start", kUnit});
  base::Status stopped = restore(fake, run);
  EXPECT_FALSE(check_started);
  ASSERT_FALSE(stopped);
  // The failed start list is empty here, so the message is the stop error alone, without further
  // lines.
  EXPECT_EQ(stopped.error().message(), "stop " + kUnit + " (nothing was changed): exit status 1");
  EXPECT_EQ(unitCommands(fake),
            (std::vector<std::vector<std::string>>{{"systemctl", "is-active", "--quiet", kUnit},
                                                   {"systemctl", "start", kUnit}}));
  // The hold ended with the restore.
  EXPECT_TRUE(
      startDBCheck(daemon.jobs, [](const base::Context&) { return ::pelmor::hass::DBReport{}; }));
}

TEST(HassDBRestoreTest, RefusesBeforeStoppingAnything) {
  struct Case {
    std::string record;
    std::string member;
    std::string error;
  };
  // The first two cases fail on the member's record, the third on its path: the added slash
  // matches no ring member, though the record is clean.
  for (const Case& c : std::vector<Case>{
           {R"({"hass-db":{"state":"corrupt"}})", kMember,
            "not restoring: home-assistant-clock-20261201T000000Z is not a clean-checked copy"},
           {"", kMember,
            "not restoring: home-assistant-clock-20261201T000000Z is not a clean-checked copy"},
           {R"({"hass-db":{"state":"clean"}})", kMember + "/",
            "home-assistant has no member \"" + kMember + "/\""},
       }) {
    testing::FakeExecutor fake;
    install(fake, c.record);
    base::Status refused =
        restore(fake, MakeRunChecked(base::Context::Background(), fake), c.member);
    ASSERT_FALSE(refused) << c.error;
    EXPECT_EQ(refused.error().message(), c.error);
    // The refusals come before the units are even queried, so Home Assistant keeps running.
    EXPECT_THAT(unitCommands(fake), IsEmpty()) << c.error;
  }
  testing::FakeExecutor empty;
  EXPECT_EQ(restore(empty, MakeRunChecked(base::Context::Background(), empty)).error().message(),
            "no Home Assistant on this volume");
}

TEST(HassDBRestoreTest, TheVerbAndTheOneShotWordFailuresTheirOwnWay) {
  testing::FakeExecutor fake;
  install(fake, R"({"hass-db":{"state":"clean"}})");
  // The output ends in a line break; the verb's message below drops it, while the one-shot's keeps
  // it.
  fake.runner.Expect({"systemctl", "stop", kUnit}).ExitCode(1).Output("Job failed.\n");
  fake.runner.Expect({"systemctl", "start", kUnit});
  // The verb's runner writes the command without brackets, as in "systemctl stop U: exit status 1:
  // Job failed."
  EXPECT_EQ(
      testing::CallVerb(fake, "app.home-assistant.dbrestore", R"({"member":")" + kMember + R"("})")
          .error,
      "stop " + kUnit + " (nothing was changed): systemctl stop " + kUnit +
          ": exit status 1: Job failed.");

  // The first restore used up the answer from install(), so the second needs its own.
  fake.runner.Expect({"systemctl", "is-active", "--quiet", kUnit});
  fake.runner.Expect({"systemctl", "stop", kUnit}).ExitCode(1).Output("Job failed.\n");
  fake.runner.Expect({"systemctl", "start", kUnit}).ExitCode(1);
  base::Status failed = RestoreRecorder(base::Context::Background(), fake, RingEnv{}, kMember);
  ASSERT_FALSE(failed);
  // Both errors appear, the stop first. The empty line between them is the output's own line break
  // followed by the one that joins the errors; the start printed nothing, so its message ends
  // after the colon.
  EXPECT_EQ(failed.error().message(), "stop " + kUnit + " (nothing was changed): systemctl [stop " +
                                          kUnit +
                                          "]: exit status 1: Job failed.\n\nsystemctl [start " +
                                          kUnit + "]: exit status 1: ");

  // The request is cut-off JSON, so it fails in decoding and the restore is not entered.
  EXPECT_THAT(testing::CallVerb(fake, "app.home-assistant.dbrestore", "{").error,
              ::testing::HasSubstr("unexpected end of JSON input"));
}

}  // namespace
}  // namespace pelmor::guestagent::internal
