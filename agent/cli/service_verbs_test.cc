/*
 * Runs the stop, start, update and version verbs in-process and compares exit code, output and
 * error output. `Door()` is a scripted agent on the admin socket, and a test that never calls it
 * has nothing listening there. The fixture's counters, error slots and fake tasks stand where the
 * service manager would be, so a test can tell which route a verb took. Across the tests 0 means
 * done, 1 means that the attempt failed or was refused, and 2 means that the words were wrong.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/cli/service_verbs_test_fixture.h"
#include "agent/selfupdate/layout.h"

namespace pelmor::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The agent's reply is printed first, but the verb ends with `kStopped` after it has looked at the
// service's own state. The agent stops itself on this route, so the node's stop stays uncalled.
TEST_F(ServiceVerbsTest, StopWithTheAgentAnsweringWaitsForItsService) {
  Door().Script("stop", api::Done("", "pelmor is stopping; its VM powers off cleanly"));
  services_.Script("pelmor-agent", {Status(platform::ServiceStatus::kStopped)});
  Ran ran = Run({"stop"});
  EXPECT_EQ(ran.code, 0);
  EXPECT_EQ(ran.out, "pelmor is stopping; its VM powers off cleanly\n" + kStopped);
  EXPECT_EQ(ran.err, "");
  EXPECT_EQ(node_stops_.load(), 0);
  EXPECT_GE(services_.Queries("pelmor-agent"), 1);
}

// A refusal is an answer, so it must not fall through to the service manager: that would cut off
// the very install the agent is protecting.
TEST_F(ServiceVerbsTest, StopThatTheAgentRefusesIsOne) {
  Door().Script("stop", api::Failed("", "an app install is running; try again when it ends"));
  Ran ran = Run({"stop"});
  EXPECT_EQ(ran.code, 1);
  EXPECT_EQ(ran.err, "pelmor stop: an app install is running; try again when it ends\n");
  EXPECT_EQ(node_stops_.load(), 0);
}

// No door is opened here, so connecting fails at once and the verb turns to `stop_node`. The
// reason is printed on the output, not the error output, because the stop still succeeds.
TEST_F(ServiceVerbsTest, StopWithTheAgentDownGoesThroughTheServiceManager) {
  Ran ran = Run({"stop"});
  EXPECT_EQ(ran.code, 0);
  EXPECT_THAT(ran.out,
              StartsWith("the agent does not answer (nothing answers on the admin socket: "));
  EXPECT_THAT(ran.out, HasSubstr("; stopping pelmor through the service manager\n" + kStopped));
  EXPECT_EQ(node_stops_.load(), 1);

  // EACCES from the node's stop brings the hint about administrator rights, just as a denied
  // socket does.
  node_error_ = base::Error::FromErrno(EACCES, "open", "/sys/fs/cgroup/x");
  Ran denied = Run({"stop", "-sock", dir_.Path("elsewhere.sock")});
  EXPECT_EQ(denied.code, 1);
  EXPECT_EQ(denied.err,
            "pelmor stop: open /sys/fs/cgroup/x: permission denied (is this terminal running as "
            "administrator?)\n");
}

// The held door takes the directive and gives no outcome. The test waits out the real 30 seconds,
// so it is slow by design.
TEST_F(ServiceVerbsTest, StopOfADoorThatNeverAnswersReachesTheServiceManagerAfterThirtySeconds) {
  Door().Hold("stop");
  const auto start = std::chrono::steady_clock::now();
  Ran ran = Run({"stop"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(ran.code, 0);
  EXPECT_THAT(ran.out, HasSubstr("no outcome within 30s"));
  EXPECT_EQ(node_stops_.load(), 1);
  EXPECT_GE(took, std::chrono::seconds(30));
  // Ten seconds of slack absorb a busy machine, yet a second full wait, 60 seconds in all, would
  // still fail.
  EXPECT_LT(took, std::chrono::seconds(40));
}

TEST_F(ServiceVerbsTest, StopWithWordsIsUsage) {
  EXPECT_EQ(Run({"stop", "now"}).err, "pelmor stop: takes no arguments\n");
  EXPECT_EQ(Run({"stop", "-h"}).code, 2);
  EXPECT_THAT(Door().Received(), ::testing::IsEmpty());
}

TEST_F(ServiceVerbsTest, StartPrintsTheHostsLinesAndHintsAtRights) {
  Ran ran = Run({"start"});
  EXPECT_EQ(ran.code, 0);
  EXPECT_EQ(ran.out,
            "starting pelmor\npelmor is running and starting its VM; `pelmor doctor` says when "
            "your apps serve again\n");
  // EPERM reads "operation not permitted" where EACCES reads "permission denied"; the hint has to
  // follow both. The first line is already out when the start fails, so it shows here too.
  start_error_ = base::Error::FromErrno(EPERM, "write", "/sys/fs/cgroup/pelmor/cgroup.procs");
  Ran denied = Run({"start"});
  EXPECT_EQ(denied.code, 1);
  EXPECT_EQ(denied.out, "starting pelmor\n");
  EXPECT_EQ(denied.err,
            "pelmor start: write /sys/fs/cgroup/pelmor/cgroup.procs: operation not permitted (is "
            "this terminal running as administrator?)\n");
  // An error that is not about permissions is printed without the hint.
  start_error_ = base::Errorf("start pelmor-agent: it exited at once");
  EXPECT_EQ(Run({"start"}).err, "pelmor start: start pelmor-agent: it exited at once\n");
  EXPECT_EQ(Run({"start", "x"}).err, "pelmor start: takes no arguments\n");
  EXPECT_EQ(Run({"start", "-sock", "x"}).code, 2);  // start talks to no agent
  // One success, one denial and one plain failure make three; the two calls with wrong words end
  // before `start_agent`.
  EXPECT_EQ(starts_.load(), 3);
}

TEST_F(ServiceVerbsTest, UpdateVmReportsTheOutcome) {
  const std::string resolving =
      "resolving vm/stable and upgrading if due (stage, then activate + health-gate; this can "
      "take minutes)\n";
  struct Case {
    api::DirectiveOutcome outcome;
    int code;
    std::string out, err;
  };
  // Each state has its own shape: done prints its detail and gives 0, rolled-back gives 1 with a
  // sentence that the machine is unchanged, and failed gives 1 behind the verb's name. The
  // resolving line comes out in all three.
  const std::vector<Case> cases = {
      {api::Done("", "vm is at v3.20261220.ab"), 0, resolving + "vm is at v3.20261220.ab\n", ""},
      {api::DirectiveOutcome{"", "rolled-back", "the apps did not come up"}, 1, resolving,
       "not applied; the machine is unchanged and serving: the apps did not come up\n"},
      {api::Failed("", "unhandled kind update-vm"), 1, resolving,
       "pelmor update -vm: unhandled kind update-vm\n"},
  };
  for (const Case& c : cases) {
    Door().Script("update-vm", c.outcome);
    Ran ran = Run({"update", "-vm"});
    EXPECT_EQ(ran.code, c.code) << c.outcome.state;
    EXPECT_EQ(ran.out, c.out);
    EXPECT_EQ(ran.err, c.err);
    // The door keeps what it received across the cases, so the last entry belongs to this run.
    // Without `-to` the payload is "stable".
    EXPECT_EQ(Door().Received().back().payload, "stable");
  }
  Run({"update", "-vm", "-to", "dev"});
  EXPECT_EQ(Door().Received().back().payload, "dev");
  // The VM's update travels as a directive; the update task belongs to the bare verb.
  EXPECT_THAT(tasks_.Runs(), ::testing::IsEmpty());
}

TEST_F(ServiceVerbsTest, UpdateWithAWordIsTwoAndNamesIt) {
  Ran ran = Run({"update", "vm"});
  EXPECT_EQ(ran.code, 2);
  EXPECT_THAT(ran.err, StartsWith("pelmor update: unexpected argument \"vm\" (the VM is `-vm`; "
                                  "pelmor itself is the bare verb)\nUsage: pelmor update [-vm] "
                                  "[options]\n\nOptions:\n  -base string\n"));
  Ran bad = Run({"update", "-frob"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_THAT(bad.err, StartsWith("flag provided but not defined: -frob\nUsage: pelmor update"));
}

TEST_F(ServiceVerbsTest, BareUpdateStartsTheTaskAndReadsItsVerdict) {
  // The launcher has to exist in the layout, or the verb stops before it starts a task, as the
  // last case below shows.
  dir_.WriteFile("agent/" + std::string(selfupdate::kLauncherName), "#!/bin/sh\n");
  const std::string result = dir_.Path("run/update-result");
  std::string verdict = "ok already at v3.20261220.ab";
  // The lambda holds `verdict` by reference, so assigning a new text below changes what the next
  // run writes. The result appears when the task runs, not before.
  tasks_.on_run = [&] { dir_.WriteFile("run/update-result", verdict); };
  Ran ran = Run({"update"});
  EXPECT_EQ(ran.code, 0);
  EXPECT_EQ(ran.out, "already at v3.20261220.ab\n");
  EXPECT_THAT(tasks_.Runs(), ElementsAre("pelmor-update"));

  verdict = "failed refused: the release is older than this one";
  // The verdict's first word picks the exit: "ok" gives 0 and prints the rest, "failed" gives 1
  // and puts the rest on the error output. `-unit` replaces the default task name.
  Ran refused = Run({"update", "-unit", "other-task", "-to", "latest"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, "pelmor update: refused: the release is older than this one\n");
  EXPECT_THAT(tasks_.Runs(), ElementsAre("pelmor-update", "other-task"));

  // -base names another layout: without a launcher there is nothing to start.
  Ran elsewhere = Run({"update", "-base", dir_.Path("nowhere")});
  EXPECT_EQ(elsewhere.code, 1);
  EXPECT_THAT(elsewhere.err, StartsWith("pelmor update: this machine has no update launcher"));
}

// A VM release that cannot be told is not a failure of this verb: the missing, empty and damaged
// records below each still yield a "vm" line.
TEST_F(ServiceVerbsTest, VersionLines) {
  Ran bare = Run({"version"});
  EXPECT_EQ(bare.code, 0);
  EXPECT_EQ(bare.out, "pelmor development build (no version stamped)\nvm     unknown (open " +
                          state().guest_release_record + ": no such file or directory)\n");
  EditState([](State& s) { s.version = "v3.20261220.abc1234"; });
  dir_.WriteFile("state/guest-release.json",
                 R"({"chain":"vm","platform":"amd64","version":"v3.20261219.def","artifacts":[]})");
  EXPECT_EQ(Run({"version"}).out, "pelmor v3.20261220.abc1234\nvm     v3.20261219.def\n");
  // A readable record with an empty version gives a bare "unknown", since there is no error to put
  // in parentheses.
  dir_.WriteFile("state/guest-release.json",
                 R"({"chain":"vm","platform":"amd64","version":"","artifacts":[]})");
  EXPECT_EQ(Run({"version"}).out, "pelmor v3.20261220.abc1234\nvm     unknown\n");
  dir_.WriteFile("state/guest-release.json", "{");
  Ran broken = Run({"version"});
  EXPECT_EQ(broken.code, 0);
  EXPECT_THAT(broken.out, HasSubstr("\nvm     unknown ("));
  EXPECT_EQ(Run({"version", "x"}).code, 2);
}

}  // namespace
}  // namespace pelmor::cli
