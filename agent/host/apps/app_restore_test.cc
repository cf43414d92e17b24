/*
 * Drives applyAppRestore against a scripted guest and checks three things: the outcome's text, the
 * sequence of verbs the guest received, and the manifest left in the cache. The fixture's ring()
 * sets up one snapshot member and the currently installed manifest, and restore() sends the
 * directive. The verb sequences matter as much as the texts, because they show that images are
 * fetched before the app stops and that the undo point is taken before the data is replaced.
 */
#include "agent/host/apps/app_restore.h"

#include <gtest/gtest.h>

#include "agent/host/apps/app_test_support.h"
#include "base/quote.h"
#include "base/read_file.h"
#include "shared/manifest/snapshot.h"

namespace pelmor::host {
namespace {

using apptest::jsonText;
using testing::GuestAnswer;
using V = std::vector<std::string>;

// 3 Mar 2026, 14:05:09 UTC: the member's time.
const base::Time kTaken = std::chrono::sys_days{std::chrono::March / 3 / 2026} +
                          std::chrono::hours(14) + std::chrono::minutes(5) +
                          std::chrono::seconds(9);

// Offers two manifests of the app "notes" that differ in version and image, so a test chooses
// between a data-only restore and one that moves the code by what it pins and what it runs.
class AppRestoreTest : public apptest::AppRoadTest {
 protected:
  AppRestoreTest() {
    v1 = apptest::text(apptest::app("notes", "2.0.3", {'a'}));
    v2 = apptest::text(apptest::app("notes", "2.1.0", {'b'}));
  }
  // The ring holds one member of `trigger` pinning `pinned`; `running` is installed.
  std::string ring(const std::string& trigger, const std::string& pinned,
                   const std::string& running) {
    manifest::SnapshotEntry e;
    // The name is built from the same trigger and time as the record below, so the path parses and
    // agrees with its metadata.
    e.member = manifest::SnapshotMember("notes", trigger, kTaken);
    e.meta.app = "notes";
    e.meta.trigger = trigger;
    e.meta.taken_at = kTaken;
    e.meta.manifest = pinned;
    guest->On("data.members",
              GuestAnswer::Ok(base::EncodeJson(std::vector<manifest::SnapshotEntry>{e}).value()));
    // Gives the same answer to each read unless a test scripts a sequence. An empty `running`
    // stands for an app that is not installed.
    guest->On("app.installed", GuestAnswer::Ok(jsonText(running)));
    guest->On("app.converge", GuestAnswer::Ok("[]"));
    guest->On("app.list", GuestAnswer::Ok(R"(["notes"])"));
    guest->On("image.remove", GuestAnswer::Ok("{}"));
    return e.member;
  }
  // Sends `member` unchanged as the payload, so malformed names can be tried as well.
  api::DirectiveOutcome restore(const std::string& member) {
    return applyAppRestore(cfg, base::Context::Background(), g(), logf,
                           {"r1", "app-restore", member});
  }
  std::string v1, v2;
};

TEST_F(AppRestoreTest, PuttingBackDataOfTheSameVersionTouchesOnlyTheData) {
  const std::string member = ring("clock", v2, v2);
  api::DirectiveOutcome o = restore(member);
  EXPECT_EQ(o.state, api::kStateDone) << o.detail;
  EXPECT_EQ(o.detail, "undone back to Tue 3 Mar 2026, 14:05:09, data only");
  // image.ensure stands before app.stop, and data.member, the undo point, before data.replace. The
  // app.list and the last app.installed follow the converge and belong to the clean-up of
  // superseded images.
  EXPECT_EQ(guest->Verbs(), (V{"data.members", "app.installed", "image.ensure", "app.stop",
                               "app.installed", "data.member", "data.replace", "app.provision",
                               "app.converge", "app.list", "app.installed"}));
  // The undo point carries the event text with the short form of the time, without year and
  // seconds, while the outcome uses the long form.
  EXPECT_NE(guest->Payloads("data.member").at(0).find("Undid changes back to Tue 3 Mar, 14:05"),
            std::string::npos);
  EXPECT_EQ(base::ReadFile(cfg.app_cache + "/notes.json").value_or(""), v2);
}

TEST_F(AppRestoreTest, AnOlderPinnedVersionBringsItsCodeBackAndDropsTheNewerImages) {
  const std::string member = ring("clock", v1, v2);
  // The three reads of the installed manifest answer in turn: v2 twice before the data is
  // replaced, then v1 after the converge. With v1 in place the image of v2 is no longer needed and
  // is removed.
  guest->Script("app.installed", {GuestAnswer::Ok(jsonText(v2)), GuestAnswer::Ok(jsonText(v2)),
                                  GuestAnswer::Ok(jsonText(v1))});
  api::DirectiveOutcome o = restore(member);
  EXPECT_EQ(o.detail, "undone back to Tue 3 Mar 2026, 14:05:09, code too (2.1.0 -> 2.0.3)");
  EXPECT_NE(guest->Payloads("image.remove").at(0).find(apptest::image('b')), std::string::npos);
  EXPECT_EQ(base::ReadFile(cfg.app_cache + "/notes.json").value_or(""), v1);
}

// The empty installed manifest makes the app a fresh one, and the "uninstall" trigger makes it a
// reinstall.
TEST_F(AppRestoreTest, AKeptCopyInstallsAnUninstalledAppAgainWithoutAnUndoPoint) {
  const std::string member = ring("uninstall", v1, "");
  api::DirectiveOutcome o = restore(member);
  EXPECT_EQ(o.detail,
            "installed again as it was when uninstalled, at Tue 3 Mar 2026, 14:05:09, installed "
            "at 2.0.3");
  // There is no app.stop, since nothing runs, and no data.member, since there is no data to save.
  // app.provision appears twice: first to make the empty place, then to record the manifest after
  // app.reinstate.
  EXPECT_EQ(guest->Verbs(),
            (V{"data.members", "app.installed", "image.ensure", "app.installed", "app.provision",
               "data.replace", "app.reinstate", "app.provision", "app.converge"}));
}

// The trigger alone changes both texts, the outcome's opening words and the event on the undo
// point; the versions are equal, so the restore is still data only.
TEST_F(AppRestoreTest, ABackupMemberSaysSo) {
  const std::string member = ring("from-backup", v2, v2);
  api::DirectiveOutcome o = restore(member);
  EXPECT_EQ(o.detail, "restored from the backup, as it was at Tue 3 Mar 2026, 14:05:09, data only");
  EXPECT_NE(guest->Payloads("data.member").at(0).find("Restored the backup from Tue 3 Mar, 14:05"),
            std::string::npos);
}

TEST_F(AppRestoreTest, AGuestWithoutTheSweepRestartsTheAppAfterTheUndoPoint) {
  // The guest can do what applyAppRestore asks for at its start, but the restore sweep is absent,
  // so the refusal comes only after the app was stopped and the undo point taken.
  Connect({"data.members", "image.ensure", "data.member", "app.installed"});
  const std::string member = ring("clock", v2, v2);
  api::DirectiveOutcome o = restore(member);
  EXPECT_EQ(o.state, api::kStateFailed);
  EXPECT_EQ(o.detail,
            "this node's guest cannot put a point back safely (it predates the restore sweep); "
            "nothing was changed (the app was restarted)");
  // The converge comes last, which shows that the app was started again and that no data.replace
  // followed.
  EXPECT_EQ(guest->Verbs().back(), "app.converge");
}

// One guest verb fails per case, in the order the restore reaches them. The ending of each text
// follows the phase: nothing changed before the stop, restarted until the data is replaced, left
// stopped after that.
TEST_F(AppRestoreTest, EachFailureSaysWhereTheAppWasLeft) {
  struct Case {
    std::string verb;
    std::string detail;
  };
  for (const Case& c : std::vector<Case>{
           {"data.members", "read notes's ring: boom"},
           {"image.ensure", apptest::image('b') +
                                " is not available on this machine and could not be fetched "
                                "(boom); nothing was changed"},
           {"data.member",
            "take the undo point: boom; nothing was changed (the app was restarted)"},
           {"data.replace", "restore the data (the app is left stopped): boom"},
           {"app.provision", "record the member's manifest (the app is left stopped): boom"},
       }) {
    SCOPED_TRACE(c.verb);
    Connect(apptest::kAppVerbs);
    const std::string member = ring("clock", v2, v2);
    // Must come after ring(), which sets good answers for some of the same verbs and would
    // otherwise replace the failure.
    guest->On(c.verb, GuestAnswer::Fail("boom"));
    api::DirectiveOutcome o = restore(member);
    EXPECT_EQ(o.state, api::kStateFailed);
    EXPECT_EQ(o.detail, c.detail);
    if (c.verb == "data.replace" || c.verb == "app.provision") {
      EXPECT_EQ(guest->Verbs().back(), c.verb);  // no restart: the data may be half replaced
    }
  }
}

TEST_F(AppRestoreTest, RefusesNamesAndMembersThatAreNotThisApps) {
  // The empty payload and "../x" are both refused before the guest is asked anything, as the empty
  // call list shows.
  EXPECT_EQ(restore("").detail, "no member named");
  EXPECT_EQ(restore("../x").detail, R"("../x" is not a ring member's name)");
  EXPECT_TRUE(guest->Calls().empty());
  // A member of "notes" whose manifest names "other". It is refused after the ring was read and
  // before any image is fetched or the app is stopped.
  const std::string member = ring("clock", apptest::text(apptest::app("other", "1")), v2);
  api::DirectiveOutcome o = restore(member);
  EXPECT_EQ(o.detail,
            R"(the member's pinned manifest names "other", not "notes"; nothing was changed)");
  EXPECT_EQ(guest->Verbs(), (V{"data.members"}));
  // Cuts the member down to its last path component. That still parses as a member's name but
  // differs from the full path in the ring, so the lookup finds nothing.
  const std::string bare = member.substr(member.rfind('/') + 1);
  EXPECT_EQ(restore(bare).detail,
            "notes has no member " + base::Quote(bare) + " (it may have been pruned)");
}

TEST(RestoreSweepTest, OnlyHomeAssistantsConfigMount) {
  manifest::Manifest m = apptest::app("home-assistant", "1");
  // The first mount has the right path in the wrong tier and must be passed over; the second
  // matches, and its dir "config" leads the result.
  m.containers[0].mounts = {{"files", "x", "/config"}, {"data", "config", "/config"}};
  EXPECT_EQ(restoreSweep(m), (std::vector<std::string>{"config/.HA_RESTORE"}));
  // The mounts stay the same, so only the app's name can make the result empty.
  m.name = "notes";
  EXPECT_TRUE(restoreSweep(m).empty());
}

}  // namespace
}  // namespace pelmor::host
