/*
 * Runs applyAppInstall, applyAppPrewarm and awaitHealthy against a scripted guest and checks the
 * outcome's words, the alerts raised and the order of verbs the guest received. The fixture offers
 * version 2 of one app in `catalog`, and `answerAsHealthy` sets answers under which an install
 * succeeds; a test then overrides the answer it is about. The manifest given to `answerAsHealthy`
 * decides whether the run is a first install or an update. Connect starts a new call record, so
 * loops and second halves of tests call it and then set the healthy answers again.
 */
#include "agent/host/apps/app_install.h"

#include <gtest/gtest.h>

#include <thread>

#include "agent/apps/apps.h"
#include "agent/host/apps/app_test_support.h"
#include "agent/host/apps/catalog.h"
#include "agent/host/doors/lane.h"
#include "base/duration.h"
#include "base/quote.h"
#include "base/read_file.h"
#include "shared/manifest/snapshot.h"
#include "testing/probe_notifier.h"

namespace pelmor::host {
namespace {

using apptest::jsonText;
using testing::GuestAnswer;
using V = std::vector<std::string>;

// The name of the member that an update run at the fake clock's start time takes as its rollback
// point. It goes into the staged record of `app.pending`, from which the undo learns that there is
// data to put back.
const std::string kSnapAt = manifest::SnapshotMember("notes", manifest::kTriggerAppUpdateBefore,
                                                     testing::FakeClock::kDefaultStart);

class AppInstallTest : public apptest::AppRoadTest {
 protected:
  // The two versions differ in image as well as in number, 'a' against 'b', so an update leaves an
  // old image behind to be removed. Nothing is installed at the start.
  AppInstallTest() {
    v1 = apptest::text(apptest::app("notes", "1", {'a'}));
    v2 = apptest::text(apptest::app("notes", "2", {'b'}));
    catalog["notes"] = v2;
    answerAsHealthy("");
  }

  // A guest on which everything works; `installed` is the app's installed manifest.
  void answerAsHealthy(const std::string& installed) {
    guest->On("drbd.status", GuestAnswer::Ok(std::string(apptest::kServing)));
    guest->On("app.installed", GuestAnswer::Ok(jsonText(installed)));
    guest->On("data.members", GuestAnswer::Ok("[]"));
    guest->On("reactor.active", GuestAnswer::Ok("true"));
    guest->On("app.converge", GuestAnswer::Ok("[]"));
    guest->On("app.health.state", GuestAnswer::Ok(jsonText("healthy")));
    guest->On("app.home-assistant.nudge", GuestAnswer::Ok("false"));
    guest->On("app.list", GuestAnswer::Ok(R"(["notes"])"));
    guest->On("image.remove", GuestAnswer::Ok("{}"));
    // The staged record has to match the installed state: without a prior version there is no
    // rollback member, and an undo then skips the data steps.
    guest->On("app.pending",
              GuestAnswer::Ok(pendingOf(installed.empty() ? "" : kSnapAt, installed)));
  }
  // Both parameters are strings and stand in the reverse order of the record's last two fields, so
  // swapped arguments would still compile. The staged version is v2 whatever is passed.
  std::string pendingOf(const std::string& rollback, const std::string& accepted) {
    guestagent::PendingInstall p{"notes", v2, accepted, rollback};
    return base::EncodeJson(std::vector<guestagent::PendingInstall>{p}).value();
  }

  // The new version with a download, so that the install keeps a pull record.
  std::string withDownload() {
    // The sizes are what makes the install report its download through `app.pulling`; the plain v2
    // has none, and `kFirstInstall` shows no such call. The free space is far above both sizes, so
    // room is never the reason for a refusal.
    manifest::Manifest m = apptest::app("notes", "2", {'b'});
    m.size = 1000;
    m.installed_size = 2000;
    guest->On("storage.free", GuestAnswer::Ok(R"({"free":100000000000,"total":100000000000})"));
    return apptest::text(m);
  }

  // Passes `slot` itself, not a copy, since the code under test may put a new client into it.
  // Without a notifier of its own a call reports to `alerts`, which gathers over the whole test.
  api::DirectiveOutcome install(const std::string& payload, testing::ProbeNotifier* n = nullptr) {
    return applyAppInstall(cfg, base::Context::Background(), slot, n != nullptr ? n : &alerts, logf,
                           {"d1", "app-install", payload});
  }

  std::string v1, v2;
  testing::ProbeNotifier alerts;
};

// The full sequence for an app that was not installed. `data.members` appears only here and not in
// an update, because a copy kept by an uninstall is looked for just when nothing is installed. The
// second `drbd.status` stands between warming and staging: it decides whether the node goes on to
// touch the volume. The commit follows the health check, so an install that never got healthy is
// still pending and can be undone.
const V kFirstInstall = {"drbd.status",
                         "app.installed",
                         "data.members",
                         "reactor.active",
                         "app.installed",
                         "app.render",
                         "app.warm",
                         "drbd.status",
                         "app.stage",
                         "app.converge",
                         "app.health.state",
                         "app.commit",
                         "app.home-assistant.nudge"};

TEST_F(AppInstallTest, AFirstInstallDrivesTheGuestInOrderAndCachesTheManifest) {
  api::DirectiveOutcome o = install("notes");
  EXPECT_EQ(o.state, api::kStateDone) << o.detail;
  EXPECT_EQ(o.detail, apps::Reach(apptest::app("notes", "2", {'b'}), "home"));
  EXPECT_EQ(guest->Verbs(), kFirstInstall);
  // The host's cache holds the catalog's text byte for byte, not a re-encoded manifest.
  EXPECT_EQ(base::ReadFile(cfg.app_cache + "/notes.json").value_or(""), v2);
  EXPECT_TRUE(alerts.Got().empty());
}

TEST_F(AppInstallTest, AnUpdateStopsThePriorTakesItsRollbackPointAndDropsItsImages) {
  answerAsHealthy(v1);
  guest->On("app.list", GuestAnswer::Ok(R"(["notes"])"));
  // The first two reads come before the update and the third after the commit, when images are
  // cleaned up. By then the guest has to name v2: its image is 'b', so no listed app uses 'a' any
  // more and it may go.
  guest->Script("app.installed", {GuestAnswer::Ok(jsonText(v1)), GuestAnswer::Ok(jsonText(v1)),
                                  GuestAnswer::Ok(jsonText(v2))});
  api::DirectiveOutcome o = install("notes");
  EXPECT_EQ(o.state, api::kStateDone) << o.detail;
  const V verbs = guest->Verbs();
  // The app is stopped before `data.member`, which is what lets the rollback point count as
  // quiesced. Cleanup comes after the commit, since an undo before it would still need the old
  // image.
  EXPECT_EQ(verbs, (V{"drbd.status", "app.installed", "reactor.active", "app.installed",
                      "app.render", "app.warm", "drbd.status", "app.stop", "data.member",
                      "app.stage", "app.converge", "app.health.state", "app.commit",
                      "app.home-assistant.nudge", "app.list", "app.installed", "image.remove"}));
  const std::string member = guest->Payloads("data.member").at(0);
  // The sidecar travels as a JSON string inside the JSON payload, so its quotes arrive escaped and
  // the patterns carry the backslashes.
  EXPECT_NE(member.find(R"("trigger\":\"app-update-before\")"), std::string::npos) << member;
  EXPECT_NE(member.find(R"(\"consistency\":\"quiesced\")"), std::string::npos) << member;
  EXPECT_NE(member.find("Updated to 2"), std::string::npos);
  EXPECT_NE(guest->Payloads("image.remove").at(0).find(apptest::image('a')), std::string::npos);
  // The render deleted the prior version's unit files the new one lacks: none, same names.
  EXPECT_EQ(guest->Payloads("app.render").at(0).find(R"("stale":[")"), std::string::npos);
}

// A stop that fails does not end the update. The snapshot is still taken, but its consistency is
// recorded as "crash" because the app may have been writing.
TEST_F(AppInstallTest, ARollbackPointAfterAFailedStopIsCrashConsistent) {
  answerAsHealthy(v1);
  guest->On("app.stop", GuestAnswer::Fail("unit stuck"));
  EXPECT_EQ(install("notes").state, api::kStateDone);
  const std::string member = guest->Payloads("data.member").at(0);
  EXPECT_NE(member.find(R"(\"consistency\":\"crash\")"), std::string::npos) << member;
}

// One row of the failure table: `answers` is scripted for `verb`, and the remaining fields say
// what the install reports and which calls still follow.
struct UpdateFailure {
  std::string verb;
  std::vector<GuestAnswer> answers;
  std::string state;
  std::string detail;
  V calls_after;  // the verbs after the last call of `after`, or of `verb`
  bool alert;
  // A verb that fails first, for rows whose `verb` is reached only during the undo. Calls are then
  // counted from here: with `after` = "app.commit" and `verb` = "app.pending", `calls_after` is
  // the lone "app.pending".
  std::string after = "";
  int nth = 1;  // which call of the verb failed
};

TEST_F(AppInstallTest, EachFailingStepOfAnUpdateLeavesTheNodeAsTheTableSays) {
  const std::string rolled = std::string(api::kStateRolledBack);
  const std::string failed = std::string(api::kStateFailed);
  // The undo of an update. It reads the staged record first to learn what to go back to, replaces
  // the data while the app is stopped, and converges last so that the prior version is started
  // from the restored state.
  const V undo = {"app.pending",  "app.stop",    "data.member",
                  "data.replace", "app.discard", "app.converge"};
  // Rows follow the order of the install. Failures up to the second `drbd.status` change nothing,
  // so there is no undo and no alert. At `data.member` the app is already stopped and just has to
  // be started again. From `app.stage` on the undo runs and an alert is raised. The `app.converge`
  // rows script a second answer because the undo converges too.
  const std::vector<UpdateFailure> cases = {
      {"reactor.active",
       {GuestAnswer::Fail("boom")},
       failed,
       "could not read promoter state: boom",
       {},
       false},
      {"reactor.active",
       {GuestAnswer::Ok("false")},
       failed,
       "the promoter is already paused \u2014 another maintenance operation is in progress",
       {},
       false},
      {"app.render", {GuestAnswer::Fail("boom")}, failed, "render units: boom", {}, false},
      {"app.warm",
       {GuestAnswer::Fail("boom")},
       failed,
       "warm image (pelmor-notes-web-image.service): boom",
       {},
       false},
      {"drbd.status",
       {GuestAnswer::Ok(std::string(apptest::kServing)), GuestAnswer::Fail("boom")},
       failed,
       "read machine status: boom",
       {},
       false,
       "",
       2},
      {"data.member",
       {GuestAnswer::Fail("boom")},
       failed,
       "snapshot rollback point: boom (the app was restarted)",
       {"app.converge"},
       false},
      {"app.stage", {GuestAnswer::Fail("boom")}, rolled, "stage the install: boom", undo, true},
      {"app.converge",
       {GuestAnswer::Ok(R"(["notes"])"), GuestAnswer::Ok("[]")},
       rolled,
       "install notes: the node could not prepare it and did not start it (see the guest log)",
       undo,
       true},
      {"app.converge",
       {GuestAnswer::Fail("boom"), GuestAnswer::Ok("[]")},
       rolled,
       "install notes: boom",
       undo,
       true},
      {"app.commit", {GuestAnswer::Fail("boom")}, rolled, "commit the install: boom", undo, true},
      {"app.pending",
       {GuestAnswer::Fail("gone")},
       failed,
       "commit the install: boom; AND the revert failed to read the staged install: gone",
       {"app.pending"},
       true,
       "app.commit"},
  };
  for (const UpdateFailure& c : cases) {
    SCOPED_TRACE(c.verb + ": " + c.detail);
    Connect(apptest::kAppVerbs);
    // A notifier per row, so that an alert from an earlier row cannot satisfy or spoil this one.
    testing::ProbeNotifier raised;
    answerAsHealthy(v1);
    // The row's answers go in on top of the healthy ones, which have to be set first.
    guest->Script(c.verb, c.answers);
    if (!c.after.empty()) guest->On(c.after, GuestAnswer::Fail("boom"));
    api::DirectiveOutcome o = install("notes", &raised);
    EXPECT_EQ(o.state, c.state);
    EXPECT_EQ(o.detail, c.detail);
    const V verbs = guest->Verbs();
    const std::string last = c.after.empty() ? c.verb : c.after;
    auto it = verbs.begin();
    // Finds the nth call by searching on from just past the previous hit. For the `drbd.status`
    // row with nth = 2 the hits are index 0 and index 6, and nothing follows the second. The
    // assertion also keeps `it + 1` within the vector.
    for (int i = 0; i < c.nth; ++i) {
      it = std::find(i == 0 ? it : it + 1, verbs.end(), last);
      ASSERT_NE(it, verbs.end());
    }
    EXPECT_EQ(V(it + 1, verbs.end()), c.calls_after);
    EXPECT_EQ(!raised.Got().empty(), c.alert);
    if (c.alert) {
      const notify::Alert a = raised.Got().at(0);
      // The key is the same whether or not the undo worked; the body tells the two apart.
      EXPECT_EQ(a.key, "upgrade-rolled-back:app-update");
      EXPECT_EQ(a.title, "Pelmor: app update failed");
      EXPECT_EQ(a.body, "notes: app update to 2 failed" +
                            std::string(c.state == rolled ? " and rolled back"
                                                          : " and could not be undone") +
                            " \u2014 " + c.detail);
    }
  }
}

// The staged record has an empty rollback, so the undo leaves out `data.member` and
// `data.replace`, and the alert's key names an install instead of an update.
TEST_F(AppInstallTest, AFailedFirstInstallIsUndoneWithoutARollbackPoint) {
  guest->On("app.commit", GuestAnswer::Fail("boom"));
  guest->On("app.pending", GuestAnswer::Ok(pendingOf("", "")));
  api::DirectiveOutcome o = install("notes");
  EXPECT_EQ(o.state, api::kStateRolledBack);
  V verbs = guest->Verbs();
  V tail(verbs.end() - 4, verbs.end());
  EXPECT_EQ(tail, (V{"app.pending", "app.stop", "app.discard", "app.converge"}));
  EXPECT_EQ(alerts.Got().at(0).key, "upgrade-rolled-back:app-install");
}

// A node that is not serving when asked again ends as done, with units and images ready but
// nothing staged and no manifest cached.
TEST_F(AppInstallTest, ANodeThatDoesNotServeStopsOnceTheUnitsAreReady) {
  guest->Script("drbd.status", {GuestAnswer::Ok(std::string(apptest::kServing)),
                                GuestAnswer::Ok(std::string(apptest::kNotServing))});
  catalog["notes"] = withDownload();
  api::DirectiveOutcome o = install("notes");
  EXPECT_EQ(o.state, api::kStateDone);
  EXPECT_EQ(o.detail, "units rendered (not serving)");
  const V verbs = guest->Verbs();
  // The slice starts at 6, where `kFirstInstall` has the render at 5, because an install with a
  // download makes one more call before rendering. The last `app.pulling` comes after the status
  // read.
  EXPECT_EQ(V(verbs.begin() + 6, verbs.end()), (V{"app.render", "app.pulling", "app.warm",
                                                  "app.pulling", "drbd.status", "app.pulling"}));
  EXPECT_FALSE(base::ReadFile(cfg.app_cache + "/notes.json").has_value());
}

// Covers a failure before staging, at staging and after the health check, and, with the empty
// name, a run that succeeds.
TEST_F(AppInstallTest, ThePullRecordIsClearedOnEveryWayOut) {
  catalog["notes"] = withDownload();
  for (const std::string& failing : V{"app.warm", "app.stage", "app.commit", ""}) {
    SCOPED_TRACE(failing);
    Connect(apptest::kAppVerbs);
    answerAsHealthy("");
    // `withDownload` set this answer before the loop; it is given anew after Connect in each
    // round.
    guest->On("storage.free", GuestAnswer::Ok(R"({"free":100000000000,"total":100000000000})"));
    if (!failing.empty()) guest->On(failing, GuestAnswer::Fail("boom"));
    install("notes");
    const V pulls = guest->Payloads("app.pulling");
    ASSERT_FALSE(pulls.empty());
    // Only the last record matters: earlier ones report a download still under way.
    EXPECT_NE(pulls.back().find(R"("done":true)"), std::string::npos) << pulls.back();
  }
}

// A name becomes part of a path, as in the cache's "/notes.json", so slashes, dots and capitals
// are refused up front. An empty payload gets its own words.
TEST_F(AppInstallTest, NamesAreCheckedBeforeAnyGuestCall) {
  for (const std::string& bad : V{"../x", "Notes", "a/b"}) {
    api::DirectiveOutcome o = install(bad);
    EXPECT_EQ(o.detail, base::Quote(bad) + " is not an app's name");
  }
  EXPECT_EQ(install("").detail, "no app named");
  EXPECT_TRUE(guest->Calls().empty());
}

// Without a catalog read, or for a name the cached catalog lacks, the install is refused before
// any fetch and before the guest renders anything.
TEST_F(AppInstallTest, TheCatalogsOwnWordsComeBeforeAnyFetch) {
  catalogState state;
  state.dir = dir.Path("catalog-state");
  state.url = "https://apps.pelmor.example/index.json";
  state.logf = logf;
  // Takes away the fixture's own manifest source, so the lookup has to go through `state`, which
  // has never been read.
  cfg.manifest_source = nullptr;
  cfg.catalog = &state;
  // Both names get the same answer: with no catalog read, nothing can tell a real app from an
  // unknown one.
  for (const std::string& name : V{"notes", "made-up"}) {
    api::DirectiveOutcome o = install(name);
    EXPECT_EQ(o.state, api::kStateFailed);
    EXPECT_EQ(o.detail,
              "no catalog of apps is reachable: pelmor looks for it at "
              "https://apps.pelmor.example/index.json and has not read it yet (it keeps trying; "
              "`pelmor logs` shows why)");
  }
  EXPECT_TRUE(guest->Payloads("app.render").empty());
}

TEST_F(AppInstallTest, AnOldGuestIsToldWhichVerbItLacks) {
  // A guest offering just these two verbs is refused on the missing `app.converge` before even the
  // first status read.
  Connect({"app.installed", "data.member"});
  EXPECT_EQ(install("notes").detail,
            "this VM is too old to converge itself to the volume (no app.converge); update the "
            "VM before installing");
  EXPECT_TRUE(guest->Calls().empty());
  // A plain GuestReader implements none of the operation sets, so looking for the installer on it
  // yields null.
  slot = std::make_shared<GuestReader>();
  EXPECT_EQ(install("notes").detail, "guest client cannot install an app");
}

TEST_F(AppInstallTest, SeveralAppsInstallInTurnAndStopAtTheFirstFailure) {
  catalog["mealie"] = apptest::text(apptest::app("mealie", "1", {'c'}));
  // Names are split at any run of blanks or tabs and a repeated one is dropped: three words here
  // make two installs and two commits.
  api::DirectiveOutcome o = install("mealie  notes\tmealie");
  EXPECT_EQ(o.state, api::kStateDone);
  EXPECT_EQ(o.detail, "mealie: " + apps::Reach(apptest::app("mealie", "1", {'c'}), "home") +
                          "\nnotes: " + apps::Reach(apptest::app("notes", "2", {'b'}), "home"));
  const V all = guest->Verbs();
  EXPECT_EQ(std::count(all.begin(), all.end(), "app.commit"), 2);

  Connect(apptest::kAppVerbs);
  answerAsHealthy("");
  // An app already installed stays so when a later one fails, and the detail says which. `notes`
  // comes after the failure and is not tried.
  o = install("mealie ghost notes");
  EXPECT_EQ(o.state, api::kStateFailed);
  EXPECT_EQ(o.detail, "installed mealie; ghost: catalog: no app ghost");
  const V verbs = guest->Verbs();
  EXPECT_EQ(std::count(verbs.begin(), verbs.end(), "app.commit"), 1);
}

TEST_F(AppInstallTest, AKeptCopyIsRestoredInsteadOfFetched) {
  const std::string member = manifest::SnapshotMember("notes", manifest::kTriggerUninstall,
                                                      testing::FakeClock::kDefaultStart);
  manifest::SnapshotEntry kept;
  kept.member = member;
  kept.meta.app = "notes";
  kept.meta.trigger = "uninstall";
  kept.meta.taken_at = testing::FakeClock::kDefaultStart;
  kept.meta.manifest = v1;
  guest->On("data.members",
            GuestAnswer::Ok(base::EncodeJson(std::vector<manifest::SnapshotEntry>{kept}).value()));
  // With the catalog empty a fetch could only fail, so success shows that the manifest came from
  // the kept member's sidecar. That is v1, hence "at 1" and not the newer version.
  catalog.clear();
  api::DirectiveOutcome o = install("notes");
  EXPECT_EQ(o.state, api::kStateDone) << o.detail;
  EXPECT_EQ(o.detail,
            "installed again as it was when uninstalled, at Mon 1 Jan 2024, 00:00:00, installed "
            "at 1");
  const V verbs = guest->Verbs();
  EXPECT_NE(std::find(verbs.begin(), verbs.end(), "app.reinstate"), verbs.end());
  EXPECT_EQ(verbs.back(), "app.home-assistant.nudge");

  // A kept member whose sidecar pins another app is refused before anything changes.
  Connect(apptest::kAppVerbs);
  answerAsHealthy("");
  // The entry still says it belongs to "notes"; only the manifest inside it names another app. The
  // check therefore has to read the manifest, and it ends the run before any render.
  kept.meta.manifest = apptest::text(apptest::app("other", "1"));
  guest->On("data.members",
            GuestAnswer::Ok(base::EncodeJson(std::vector<manifest::SnapshotEntry>{kept}).value()));
  o = install("notes");
  EXPECT_EQ(o.detail,
            R"(the member's pinned manifest names "other", not "notes"; nothing was changed)");
  EXPECT_EQ(guest->Verbs(), (V{"drbd.status", "app.installed", "data.members"}));
}

// A prewarm asks neither for the node's role nor for the installed version, and takes no rollback
// point. Images 'b' and 'c' give two image units and two warm calls, with no container unit among
// the rendered files.
TEST_F(AppInstallTest, APrewarmOnlyRendersImagesAndWarmsThem) {
  catalog["notes"] = apptest::text(apptest::app("notes", "2", {'b', 'c'}));
  auto prewarm = [&](const std::string& payload) {
    return applyAppPrewarm(cfg, base::Context::Background(), slot, logf,
                           {"p1", "app-prewarm", payload});
  };
  api::DirectiveOutcome o = prewarm("notes");
  EXPECT_EQ(o.state, api::kStateDone);
  EXPECT_EQ(o.detail, "prewarmed");
  EXPECT_EQ(guest->Verbs(), (V{"app.render", "app.warm", "app.warm"}));
  EXPECT_EQ(guest->Payloads("app.render").at(0).find(".container"), std::string::npos);
  EXPECT_EQ(logs.Lines().back(),
            "app prewarm notes: 2 units rendered, 2 images warmed; nothing promoted");
  struct Case {
    std::string verb, detail;
  };
  for (const Case& c :
       std::vector<Case>{{"app.render", "render units: boom"},
                         {"app.warm", "warm image (pelmor-notes-web-image.service): boom"}}) {
    guest->On(c.verb, GuestAnswer::Fail("boom"));
    EXPECT_EQ(prewarm("notes").detail, c.detail);
    // Puts the verb right again, so that the next case fails at its own step.
    guest->On(c.verb, GuestAnswer::Ok());
  }
  // Clears the calls of the runs above; the final check is about the unknown and the empty name
  // alone.
  guest->ClearCalls();
  EXPECT_EQ(prewarm("ghost").detail, "catalog: no app ghost");
  EXPECT_EQ(prewarm("").detail, "no app named");
  EXPECT_TRUE(guest->Calls().empty());
}

// A suite of its own for awaitHealthy, called directly with millisecond limits in place of the
// long default gate.
class HealthGateTest : public AppInstallTest {};

// A known state that is not healthy when time runs out is an error naming that state. An empty
// state means the guest could not tell, and the gate lets the app stay rather than undo it on no
// evidence.
TEST_F(HealthGateTest, EndsOnTheWordsTheGuestGave) {
  using std::chrono::milliseconds;
  guest->On("app.health.state", GuestAnswer::Ok(jsonText("starting")));
  base::Status s = awaitHealthy(cfg, base::Context::Background(), slot, "notes", logf,
                                milliseconds(50), milliseconds(10));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "app did not become healthy within 50ms (it was starting)");
  guest->On("app.health.state", GuestAnswer::Ok(jsonText("")));
  EXPECT_TRUE(awaitHealthy(cfg, base::Context::Background(), slot, "notes", logf, milliseconds(30),
                           milliseconds(10))
                  .has_value());
  EXPECT_EQ(logs.Lines().back(),
            "app install notes: its health was still unknown after 30ms; keeping it");
  EXPECT_EQ(base::FormatDuration(kHealthGate), "5m0s");
}

// The channel drops during the wait, and the gate has to go on with the client that the lane holds
// next, leaving it in `slot` for the caller.
TEST_F(HealthGateTest, ADroppedChannelIsFollowedOntoTheNewClient) {
  ActLane lane;
  cfg.acts = &lane;
  lane.holding(slot);
  guest->On("app.health.state", GuestAnswer::HangUp());
  // Keeps the first client alive, so the new one cannot be given the same address and the
  // comparison below means something.
  std::shared_ptr<GuestReader> old = slot;
  std::jthread reconnect([&] {
    // Once the old client is down, the agent holds a new one.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (guest->Payloads("app.health.state").empty() &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
    // The answer changes before the new client is handed over; the other way round, the gate could
    // ask again and be hung up on once more.
    guest->On("app.health.state", GuestAnswer::Ok(jsonText("healthy")));
    lane.holding(std::make_shared<GuestClient>(guest->Connect()));
  });
  base::Status s = awaitHealthy(cfg, base::Context::Background(), slot, "notes", logf,
                                std::chrono::seconds(20), std::chrono::milliseconds(10));
  reconnect.join();
  EXPECT_TRUE(s.has_value()) << s.error().message();
  EXPECT_NE(slot, old);
  // `lane` ends with this test body while `cfg` belongs to the fixture.
  cfg.acts = nullptr;
}

}  // namespace
}  // namespace pelmor::host
