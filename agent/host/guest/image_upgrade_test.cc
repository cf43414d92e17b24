/*
 * Runs the image upgrade against a simulated guest and real files in a temporary folder, then
 * checks the result, the image left in place and how often a guest was brought up. That count
 * tells the paths apart: 0 for a refusal, 1 for a commit, 2 when a rollback booted the old image
 * again. The tests at the end drive `systemRunning` alone with scripted answers.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <filesystem>

#include "agent/host/guest/guest_system_test_support.h"
#include "agent/host/guest/os_upgrade.h"
#include "agent/host/core/system_running.h"
#include "base/read_file.h"

namespace pelmor::host {
namespace {

using namespace std::chrono_literals;
using testsupport::SystemOf;

bool Exists(const std::string& path) { return std::filesystem::exists(path); }

// An image is a file holding one letter, and the simulated guest reports the system `SystemOf`
// gives for it. The running image is "A", the staged one "B", and the release expects "B", so an
// unchanged fixture leads to a commit.
class ImageUpgradeTest : public ::testing::Test, public testsupport::GuestSystemFixture {
 protected:
  ImageUpgradeTest() {
    dir_.WriteFile("nixos.qcow2", "A");
    dir_.WriteFile("nixos.qcow2.next", "B");
    release_.version = "v1.20261226.b";
    release_.system = SystemOf("B");
  }

  // Makes a new record over a new client for each call, so a test may upgrade repeatedly. The
  // record stays in a member for use after the call.
  UpgradeResult Upgrade(base::Duration within = 5s) {
    record_ = Record(Dial());
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), within);
    UpgradeResult out = record_->ImageUpgrade(ctx, release_);
    cancel();
    return out;
  }
  std::string Image() { return base::ReadFile(cfg_.guest_image).value_or("(none)"); }

 public:
  // Public, since the case table further down changes it through an `ImageUpgradeTest&`, which a
  // derived test class could not do with a protected member.
  install::Manifest release_;
  std::unique_ptr<osUpgrade> record_;
};

TEST_F(ImageUpgradeTest, ABootThatProvesItselfCommits) {
  UpgradeResult r = Upgrade();
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_FALSE(r.rolled_back);
  EXPECT_EQ(Image(), "B");
  EXPECT_FALSE(Exists(cfg_.guest_image + ".prev"));
  EXPECT_FALSE(Exists(cfg_.guest_image + ".next"));
  EXPECT_EQ(bring_ups, 1);
  EXPECT_EQ(presses, 0);  // the guest agent powered its machine off
}

// The staged image boots as "B" while the release names "C", so the boot succeeds and the
// comparison fails. The second bring-up is the old image coming back.
TEST_F(ImageUpgradeTest, AMismatchedSystemRollsBackToTheOldImage) {
  release_.system = SystemOf("C");
  UpgradeResult r = Upgrade();
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(r.rolled_back);
  EXPECT_EQ(r.status.error().message(), "OS upgrade rolled back to " + SystemOf("A") + ": booted " +
                                            SystemOf("B") + ", not v1.20261226.b's system " +
                                            SystemOf("C"));
  EXPECT_EQ(Image(), "A");
  EXPECT_FALSE(Exists(cfg_.guest_image + ".prev"));
  EXPECT_FALSE(Exists(cfg_.guest_image + ".next"));
  EXPECT_EQ(bring_ups, 2);
  EXPECT_TRUE(machine_.running);
}

TEST_F(ImageUpgradeTest, AHealthGateOutlivingTheDeadlineStillRollsBackToTheEnd) {
  {
    std::lock_guard lock(world.mu);
    world.health = "false";
    // Primary and quorate with no peers: no handover is demanded, and the upgrade must pass the
    // serving gate, which the failing health keeps shut.
    world.cluster = R"({"primary":true,"quorate":true,"diskful":true,"uptodate":true})";
  }
  // The deadline runs out inside the gate. The rollback can still finish because it works under a
  // context of its own.
  UpgradeResult r = Upgrade(1500ms);
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(r.rolled_back);
  EXPECT_NE(r.status.error().message().find("health-gate: not ready before deadline"),
            std::string::npos)
      << r.status.error().message();
  EXPECT_EQ(Image(), "A");
  EXPECT_EQ(bring_ups, 2);
}

// Clearing `.prev` is the first step after the stop, so the running image has not been moved when
// it fails. The rollback must leave `.prev` alone and boot the image where it is, although it does
// discard the staged one.
TEST_F(ImageUpgradeTest, AnUndeletablePreviousImageKeepsTheRunningImage) {
  // A folder with something in it cannot be removed as a file can.
  dir_.WriteFile("nixos.qcow2.prev/stuck", "x");
  UpgradeResult r = Upgrade();
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(r.rolled_back) << r.status.error().message();
  EXPECT_TRUE(r.status.error().message().starts_with("OS upgrade rolled back to " + SystemOf("A") +
                                                     ": clear " + cfg_.guest_image + ".prev: "))
      << r.status.error().message();
  EXPECT_EQ(Image(), "A");
  EXPECT_TRUE(Exists(cfg_.guest_image + ".prev/stuck"));  // never taken for the running image
  EXPECT_FALSE(Exists(cfg_.guest_image + ".next"));
}

// Each case breaks one precondition, and zero bring-ups, a running machine and image "A" show that
// it was refused before the stop.
TEST_F(ImageUpgradeTest, RefusalsBeforeTheStopTouchNothing) {
  struct Case {
    const char* name;
    std::function<void(ImageUpgradeTest&)> set;
    std::string error;
  };
  const Case cases[] = {
      {"no system", [](ImageUpgradeTest& t) { t.release_.system.clear(); },
       "image-upgrade: release v1.20261226.b names no system closure; nothing to prove the boot "
       "against"},
      {"a peer can take over",
       [](ImageUpgradeTest& t) {
         std::lock_guard lock(t.world.mu);
         t.world.cluster =
             R"({"primary":true,"quorate":true,"peers":[{"name":"b","role":"Secondary",)"
             R"("connected":true,"diskful":true,"uptodate":true},{"name":"c","role":"Secondary",)"
             R"("connected":false,"diskful":true,"uptodate":false}]})";
       },
       "reboot needs a handover: a peer can take over, so this is a failover to schedule, not a "
       "local update (peers: b[Secondary connected=true diskful=true uptodate=true: CAN take "
       "over] c[Secondary connected=false diskful=true uptodate=false: cannot take over])"},
      {"nothing staged",
       [](ImageUpgradeTest& t) { std::filesystem::remove(t.cfg_.guest_image + ".next"); },
       "image-upgrade: no staged image at "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so the staged file, the release and the cluster are restored
    // before each one applies its change. A leftover from an earlier case could otherwise cause
    // the refusal.
    dir_.WriteFile("nixos.qcow2.next", "B");
    release_.system = SystemOf("B");
    {
      std::lock_guard lock(world.mu);
      // Quorate but not primary, so this node is not serving and the handover check does not get
      // in the way of the other refusals.
      world.cluster = R"({"quorate":true})";
    }
    bring_ups = 0;
    c.set(*this);
    UpgradeResult r = Upgrade();
    ASSERT_FALSE(r.status);
    EXPECT_TRUE(r.rolled_back);
    EXPECT_TRUE(r.status.error().message().starts_with(c.error)) << r.status.error().message();
    EXPECT_EQ(bring_ups, 0);
    EXPECT_TRUE(machine_.running);
    EXPECT_EQ(Image(), "A");
  }
  // The handover is told by identity through the wrapping.
  {
    std::lock_guard lock(world.mu);
    world.cluster = R"({"primary":true,"quorate":true,"peers":[{"name":"b","connected":true,)"
                    R"("diskful":true,"uptodate":true}]})";
  }
  dir_.WriteFile("nixos.qcow2.next", "B");
  // The text differs from the bare error because the peers are appended, so identity is what a
  // caller can rely on.
  EXPECT_TRUE(Upgrade().status.error().Is(kErrHandoverRequired));
}

// Calls the operation directly, since the helper would dial a client. The staged image must
// survive for a later try.
TEST_F(ImageUpgradeTest, WithoutAClientItRefusesAtOnce) {
  record_ = Record(nullptr);
  UpgradeResult r = record_->ImageUpgrade(base::Context::Background(), release_);
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(r.rolled_back);
  EXPECT_EQ(bring_ups, 0);
  EXPECT_EQ(Image(), "A");
  EXPECT_TRUE(Exists(cfg_.guest_image + ".next"));
}

TEST_F(ImageUpgradeTest, ACleanStopRefusedLeavesTheNodeRunning) {
  // Both ways of a clean stop are closed: the guest does not power itself off and the button has
  // no effect. The single press shows that the button was tried once.
  button_works = false;
  {
    std::lock_guard lock(world.mu);
    world.powers_off = false;
  }
  UpgradeResult r = Upgrade();
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(r.rolled_back);
  EXPECT_TRUE(r.status.error().message().starts_with("clean shutdown refused, node left running " +
                                                     SystemOf("A") + ": "))
      << r.status.error().message();
  EXPECT_EQ(presses, 1);
  EXPECT_EQ(Image(), "A");
  EXPECT_TRUE(Exists(cfg_.guest_image + ".next"));  // staged, for the next try
}

// Replays the given answers in order and then repeats the last one for as long as it is asked. It
// needs at least one answer, as `front()` on an empty queue is undefined.
class FakeStater final : public SystemStater {
 public:
  explicit FakeStater(std::deque<base::Result<guestagent::SystemState>> answers)
      : answers_(std::move(answers)) {}
  base::Result<guestagent::SystemState> SystemState(const base::Context&) override {
    ++calls;
    // Copied before the pop, which destroys the element.
    base::Result<guestagent::SystemState> a = answers_.front();
    if (answers_.size() > 1) answers_.pop_front();
    return a;
  }
  int calls = 0;

 private:
  std::deque<base::Result<guestagent::SystemState>> answers_;
};

// The number of calls is checked along with the message: 1 means the state settled the matter at
// once, and 3 means that "starting" and a failed query were both asked again.
TEST(SystemRunningTest, SettledStatesDecideAtOnce) {
  using S = guestagent::SystemState;
  struct Case {
    const char* name;
    std::deque<base::Result<S>> answers;
    std::string error;  // "" for success
    int calls;
  };
  std::vector<Case> cases;
  cases.push_back({"running", {S{"running", {}}}, "", 1});
  // A failed promoter unit alone is tolerated. With a second failed unit beside it, the next case
  // expects the error to name just the other one.
  cases.push_back(
      {"degraded by the promoter alone", {S{"degraded", {"drbd-promote@pelmor.service"}}}, "", 1});
  cases.push_back({"one more failed unit",
                   {S{"degraded", {"drbd-promote@pelmor.service", "podman-app.service"}}},
                   "guest system is degraded: failed units podman-app.service",
                   1});
  cases.push_back({"degraded with nothing failed",
                   {S{"degraded", {}}},
                   "guest system is \"degraded\", not running",
                   1});
  cases.push_back({"starting then running",
                   {S{"starting", {}}, base::Fail(base::Error("os.state: busy")), S{"running", {}}},
                   "",
                   3});
  cases.push_back({"stopping",
                   {S{"stopping", {"a.service"}}},
                   "guest system is stopping: failed units a.service",
                   1});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStater stater(c.answers);
    // The short poll interval keeps the case with three calls quick.
    base::Status st = systemRunning(base::Context::Background(), stater, 1ms);
    EXPECT_EQ(base::MessageOf(st), c.error);
    EXPECT_EQ(stater.calls, c.calls);
  }
}

TEST(SystemRunningTest, NeverSettledNamesTheLastStateAndFailure) {
  // A single answer repeats without end, so only the deadline can stop the polling. No query
  // failed, hence the `<nil>` in the place of the last failure.
  FakeStater stater({guestagent::SystemState{"starting", {}}});
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 50ms);
  base::Status st = systemRunning(ctx, stater, 5ms);
  cancel();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "guest system never settled (last \"starting\", <nil>): context deadline exceeded");
}

}  // namespace
}  // namespace pelmor::host
