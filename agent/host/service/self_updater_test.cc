/*
 * Drives applyAgentUpdate through a real hostSelfUpdater and layout in a temporary folder, with
 * only the task scheduler, the notifier and the log replaced. Each test sends payloads through
 * apply and then looks at the outcome, the task runs, the alerts and the last log line. The
 * fixture's running version is v3.20261101.aaaaaaa, which decides whether a payload asks for a
 * change.
 */
#include "agent/host/service/self_updater.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/json.h"
#include "testing/log_capture.h"
#include "testing/probe_notifier.h"
#include "testing/selfupdate/fake_task_scheduler.h"
#include "testing/temp_dir.h"

namespace pelmor::host {
namespace {

class AgentUpdateTest : public ::testing::Test {
 protected:
  pelmor::testing::TempDir dir_;
  // Owned by su_ through its unique_ptr; this raw pointer only lets the tests read the runs. It
  // must be declared before su_, whose initializer uses it.
  pelmor::testing::FakeTaskScheduler* tasks_ = new pelmor::testing::FakeTaskScheduler;
  hostSelfUpdater su_{selfupdate::New(dir_.Path("agent"), dir_.Path("run")),
                      std::unique_ptr<selfupdate::TaskScheduler>(tasks_), "v3.20261101.aaaaaaa"};
  pelmor::testing::ProbeNotifier n_;
  pelmor::testing::LogCapture log_;

  api::DirectiveOutcome apply(std::string payload, selfUpdater* su) {
    // The null beat takes the plain timeout branch of applyAgentUpdate.
    return applyAgentUpdate(base::Context::Background(), {"d1", "agent-update", std::move(payload)},
                            su, &n_, nullptr, log_.log());
  }
  static std::string payload(std::string version) {
    return *base::EncodeJson(api::AgentUpdate{std::move(version)});
  }
};

TEST_F(AgentUpdateTest, StartsTheUpdateTaskTowardsTheVersion) {
  // The trigger refuses to run without a launcher in the agent folder, as the last case of
  // Refusals shows.
  dir_.WriteFile("agent/" + std::string(selfupdate::kLauncherName), "#!/bin/sh\n");
  EXPECT_EQ(apply(payload("v3.20261201.bbbbbbb"), &su_), api::Done("d1"));
  EXPECT_EQ(tasks_->Runs(), std::vector<std::string>{"pelmor-update"});
  // The target version reaches the update run through this file, one line in the run folder.
  EXPECT_EQ(dir_.ReadFile("run/update-target"), "v3.20261201.bbbbbbb\n");
  EXPECT_EQ(log_.Lines().back(),
            "directive agent-update: update run started (" +
                (std::filesystem::path(dir_.Path("log")) / "pelmor-update.log").string() + ")");
}

TEST_F(AgentUpdateTest, Refusals) {
  EXPECT_EQ(apply(payload("v3.20261101.aaaaaaa"), &su_), api::Done("d1"));
  EXPECT_EQ(log_.Lines().back(),
            "directive agent-update: already running v3.20261101.aaaaaaa; nothing to do");
  EXPECT_EQ(apply("{}", &su_), api::Failed("d1", "bad payload"));
  // Broken JSON and an object without a version end in the same answer.
  EXPECT_EQ(apply("{", &su_), api::Failed("d1", "bad payload"));
  EXPECT_EQ(apply(payload("v2"), nullptr), api::Failed("d1", "no self-updater on this machine"));
  // An empty payload is refused with the missing updater's text, since one condition covers both.
  EXPECT_EQ(apply("", &su_), api::Failed("d1", "no self-updater on this machine"));
  // A version with a blank is refused before anything is written; the household hears of it.
  api::DirectiveOutcome blank = apply(payload("v2 x"), &su_);
  EXPECT_EQ(blank, api::Failed("d1", "selfupdate: bad update target \"v2 x\""));
  EXPECT_TRUE(tasks_->Runs().empty());
  // The one alert comes from the blank version; the refusals before it sent none, because they
  // never reached the trigger.
  ASSERT_EQ(n_.Got().size(), 1u);
  // No launcher: the machine must be reinstalled to keep updating.
  api::DirectiveOutcome none = apply(payload("v3.20261201.bbbbbbb"), &su_);
  EXPECT_EQ(none.state, "failed");
  EXPECT_TRUE(none.detail.starts_with("this machine has no update launcher (")) << none.detail;
  EXPECT_EQ(n_.Got().size(), 2u);
}

}  // namespace
}  // namespace pelmor::host
