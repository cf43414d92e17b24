// The service verbs against the real system: another user's rights on the admin socket, and the
// update's one-shot unit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/cli/service_verbs_test_fixture.h"
#include "agent/selfupdate/linux_task_scheduler.h"
#include "testing/ordinary_user.h"
#include "testing/peer.h"
#include "testing/platform/cgroup_units.h"

namespace pelmor::cli {
namespace {

using ::testing::StartsWith;

// Root may use every socket; the hint is for the user who may not.
TEST_F(ServiceVerbsTest, CliPeerStopByAnUnprivilegedUserAsksForAdministratorRights) {
  // The test body runs twice: as root it opens the door and starts the second run, and as an
  // ordinary user it finds the socket's path in this variable.
  const char* shared = ::getenv("PELMOR_CLI_TEST_SOCK");
  if (::geteuid() == 0) {
    testing::ScriptedDoor door(dir_.Path("private/admin.sock"));
    // Mode 0700 on the inner folder and 0755 on the outer one let another user get as far as
    // `private` and no further, so connecting fails with EACCES and not with a missing file.
    ASSERT_EQ(::chmod(dir_.Path("private").c_str(), 0700), 0);
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    ScopedEnv env("PELMOR_CLI_TEST_SOCK", door.path());
    testing::RerunAsOrdinaryUser();
    EXPECT_THAT(door.Received(), ::testing::IsEmpty());
    return;
  }
  ASSERT_NE(shared, nullptr);
  Ran ran = Run({"stop", "-sock", shared});
  EXPECT_EQ(ran.code, 1);
  EXPECT_EQ(ran.err, "pelmor stop: nothing answers on the admin socket: dial unix " +
                         std::string(shared) +
                         ": connect: permission denied (is this terminal running as "
                         "administrator?)\n");
  // A denied socket ends the verb. An absent one would send the stop on to the service manager and
  // count one here.
  EXPECT_EQ(node_stops_.load(), 0);
  Ran directive = Run({"directive", "-sock", shared, "status"});
  EXPECT_THAT(directive.err, StartsWith("pelmor: cannot reach the agent at " + std::string(shared) +
                                        " (is pelmor-agent running? is this terminal running as "
                                        "administrator?): "));
}

// The bare update through the Linux task: a one-shot unit that runs the launcher.
TEST_F(ServiceVerbsTest, CliPeerBareUpdateThroughTheLinuxTask) {
  base::Result<std::unique_ptr<testing::CgroupUnits>> units = testing::CgroupUnits::Open();
  if (!units) PELMOR_SKIP_WITHOUT_PEER(units.error().message());
  // The script writes the verdict under a temporary name and renames it within the same folder, so
  // a reader polling for update-result sees the whole line or no file.
  dir_.WriteFile("agent/pelmor-update.sh", "#!/bin/sh\necho \"ok updated to v9 (agent)\" > '" +
                                               dir_.Path("run/update-result.t") + "'\nmv '" +
                                               dir_.Path("run/update-result.t") + "' '" +
                                               dir_.Path("run/update-result") + "'\n");
  // Makes the run folder exist before the script redirects into it.
  dir_.WriteFile("run/.keep", "");
  EditState([&](State& s) {
    // Replaces the fixture's fake with the real scheduler, built from the layout that the update
    // names.
    s.tasks = [&](const selfupdate::Layout& layout) {
      return std::make_unique<selfupdate::LinuxTaskScheduler>(
          (*units)->runner(), layout.LauncherPath(), layout.UpdateLogPath());
    };
  });
  Ran ran = Run({"update"});
  EXPECT_EQ(ran.code, 0) << ran.err;
  // The verdict's leading "ok" becomes exit code 0, and the rest of the line is what gets printed.
  EXPECT_EQ(ran.out, "updated to v9 (agent)\n");
}

}  // namespace
}  // namespace pelmor::cli
