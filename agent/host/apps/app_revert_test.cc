/*
 * Runs the undo against a scripted guest and judges it by the verbs the guest received, their
 * payloads, the error texts and the log lines. The fixture keeps version 2 of an app as the staged
 * text and version 1 as the accepted one, and builds the pending record from them. Single undos
 * are called directly, with and without a rollback path and with steps made to fail. The last test
 * goes through undoPending and a real act lane, so it has to wait for the work to finish before it
 * looks at the results.
 */
#include "agent/host/apps/app_revert.h"

#include <gtest/gtest.h>

#include <thread>

#include "agent/host/apps/app_test_support.h"
#include "agent/host/doors/lane.h"

namespace pelmor::host {
namespace {

using apptest::jsonText;
using testing::GuestAnswer;
using V = std::vector<std::string>;

class AppRevertTest : public apptest::AppRoadTest {
 protected:
  AppRevertTest() {
    staged = apptest::text(apptest::app("notes", "2", {'b'}));
    accepted = apptest::text(apptest::app("notes", "1", {'a'}));
    // A successful undo ends in a converge, so its answer, an empty JSON list, is scripted for the
    // whole fixture.
    guest->On("app.converge", GuestAnswer::Ok("[]"));
  }
  // The texts are read at the moment of the call, so a test that changes staged or accepted must
  // do so before it asks for the record.
  guestagent::PendingInstall pending(std::string rollback = "/var/lib/pelmor/data/.snapshots/x") {
    return {"notes", staged, accepted, std::move(rollback)};
  }
  std::string staged, accepted;
};

TEST_F(AppRevertTest, AnUndoOfAnUpdatePutsTheDataBack) {
  ASSERT_TRUE(undo(cfg, base::Context::Background(), g(), logf, pending()).has_value());
  // The comparison covers the order too: the undo point, data.member, must fall between the stop
  // and the data.replace that overwrites the data.
  EXPECT_EQ(guest->Verbs(),
            (V{"app.stop", "data.member", "data.replace", "app.discard", "app.converge"}));
  const std::string member = guest->Payloads("data.member").at(0);
  EXPECT_NE(member.find("app-undo-before"), std::string::npos);
  EXPECT_NE(member.find("The update did not work and was undone"), std::string::npos);
}

TEST_F(AppRevertTest, AnUndoOfAFirstInstallRestoresNothing) {
  ASSERT_TRUE(undo(cfg, base::Context::Background(), g(), logf, pending("")).has_value());
  // With no rollback path neither data verb may appear, not even the one for the undo point.
  EXPECT_EQ(guest->Verbs(), (V{"app.stop", "app.discard", "app.converge"}));
}

TEST_F(AppRevertTest, WithoutTheNewVerbAnEmptySweepGoesThroughTheOldOne) {
  // This list leaves out data.replace, so the restore has to arrive as data.restore, with the rest
  // of the sequence unchanged.
  Connect({"data.member", "data.restore"});
  guest->On("app.converge", GuestAnswer::Ok("[]"));
  ASSERT_TRUE(undo(cfg, base::Context::Background(), g(), logf, pending()).has_value());
  EXPECT_EQ(guest->Verbs(),
            (V{"app.stop", "data.member", "data.restore", "app.discard", "app.converge"}));
}

TEST_F(AppRevertTest, HomeAssistantsSweepTakesTheOldVerbOnAnOldGuestAfterSayingSo) {
  manifest::Manifest ha = apptest::app("home-assistant", "1");
  ha.containers[0].mounts = {{"data", "config", "/config"}};
  // The sweep is worked out from the accepted text, so that is the one that must carry the config
  // mount for the entry checked below to appear.
  accepted = apptest::text(ha);
  ha.version = "2";
  staged = apptest::text(ha);
  guestagent::PendingInstall p = pending();
  p.name = "home-assistant";
  ASSERT_TRUE(undo(cfg, base::Context::Background(), g(), logf, p).has_value());
  EXPECT_NE(guest->Payloads("data.replace").at(0).find(R"("config/.HA_RESTORE")"),
            std::string::npos);

  // The second round repeats the undo on a guest without data.replace. The sweep is not empty this
  // time, so falling back to data.restore must also leave a line in the log.
  Connect({"data.member"});
  guest->On("app.converge", GuestAnswer::Ok("[]"));
  ASSERT_TRUE(undo(cfg, base::Context::Background(), g(), logf, p).has_value());
  EXPECT_EQ(guest->Verbs(),
            (V{"app.stop", "data.member", "data.restore", "app.discard", "app.converge"}));
  const V lines = logs.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "undo home-assistant: this guest cannot sweep a restored member; rolling "
                      "the data back anyway"),
            lines.end());
}

TEST_F(AppRevertTest, FailuresSayWhereTheUndoStopped) {
  // Each row makes one verb fail and expects that step's own wording followed by the guest's
  // "boom". The steps before it must succeed for the error to be reached, so the rows also show
  // how far the undo got.
  struct Case {
    std::string verb;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"data.replace", "restore the data subvolume (the app is left stopped): boom"},
           {"app.discard", "discard the staged install: boom"},
           {"app.converge", "converge back to the prior app: boom"}}) {
    Connect(apptest::kAppVerbs);
    guest->On(c.verb, GuestAnswer::Fail("boom"));
    base::Status s = undo(cfg, base::Context::Background(), g(), logf, pending());
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), c.error);
  }
  // A failed stop or undo point never stops the road.
  Connect(apptest::kAppVerbs);
  guest->On("app.stop", GuestAnswer::Fail("stuck"));
  guest->On("data.member", GuestAnswer::Fail("full"));
  guest->On("app.converge", GuestAnswer::Ok("[]"));
  EXPECT_TRUE(undo(cfg, base::Context::Background(), g(), logf, pending()).has_value());
}

TEST_F(AppRevertTest, UnitsComeFromTheStagedManifestOrElseTheAcceptedOne) {
  EXPECT_EQ(containerUnits(staged), (V{"pelmor-notes-web.service"}));
  EXPECT_TRUE(containerUnits("{").empty());
  // A staged text that yields no units hands the choice to the accepted one, whose single
  // container accounts for the one app.stop.
  staged = "not a manifest";
  ASSERT_TRUE(undo(cfg, base::Context::Background(), g(), logf, pending("")).has_value());
  EXPECT_EQ(guest->Payloads("app.stop").size(), 1u);
  // With neither text usable there is no unit to stop, yet the undo still discards and converges.
  accepted = "";
  guest->ClearCalls();
  ASSERT_TRUE(undo(cfg, base::Context::Background(), g(), logf, pending("")).has_value());
  EXPECT_EQ(guest->Verbs(), (V{"app.discard", "app.converge"}));
}

TEST_F(AppRevertTest, UndoPendingAsksNothingWhileAnActRunsAndTriesEveryPendingInstall) {
  ActLane lane;
  cfg.acts = &lane;
  // Claiming the lane stands in for a running act. The false must come before the pending list is
  // read, hence no guest calls at all.
  ASSERT_TRUE(lane.claim("app-install").second);
  EXPECT_FALSE(
      undoPending(cfg, base::Context::Background(), base::Context::Background(), slot, logf));
  EXPECT_TRUE(guest->Calls().empty());
  lane.release();

  guestagent::PendingInstall other = pending("");
  other.name = "other";
  other.staged = apptest::text(apptest::app("other", "1", {'c'}));
  guest->On(
      "app.pending",
      GuestAnswer::Ok(
          base::EncodeJson(std::vector<guestagent::PendingInstall>{pending(), other}).value()));
  // The discard fails for both apps, so two app.discard payloads prove that the first failure did
  // not end the loop.
  guest->On("app.discard", GuestAnswer::Fail("boom"));
  // True here means the work was handed over, not that it succeeded; both failures show up only in
  // the log.
  EXPECT_TRUE(
      undoPending(cfg, base::Context::Background(), base::Context::Background(), slot, logf));
  // The act runs in the lane's task; the lane is free again once it is done.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The time limit keeps a stuck act from hanging the test, and the assertion after the loop tells
  // a timeout from a finished act.
  while (!lane.kind().empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  ASSERT_TRUE(lane.kind().empty());
  EXPECT_EQ(guest->Payloads("app.discard").size(), 2u);
  const V lines = logs.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "undo notes: FAILED to discard the staged install: boom"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "undo other: FAILED to discard the staged install: boom"),
            lines.end());

  // An empty list counts as done, while a failed read must answer false so that the question is
  // asked again.
  guest->On("app.pending", GuestAnswer::Ok("[]"));
  EXPECT_TRUE(
      undoPending(cfg, base::Context::Background(), base::Context::Background(), slot, logf));
  guest->On("app.pending", GuestAnswer::Fail("busy"));
  EXPECT_FALSE(
      undoPending(cfg, base::Context::Background(), base::Context::Background(), slot, logf));
  // The lane is local to this test while cfg belongs to the fixture, so the pointer is cleared
  // before the lane goes away.
  cfg.acts = nullptr;
}

}  // namespace
}  // namespace pelmor::host
