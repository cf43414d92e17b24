/*
 * Runs the uninstall, cache and usage directives against a scripted guest and checks the outcome's
 * text, the verbs the guest received and, for the uninstall, the cached file and the alert. The
 * fixture starts each test with a serving node on which notes is installed. Tests then script
 * single verbs anew or call serve with another manifest; a later answer for a verb replaces the
 * earlier one, which lets one test walk from success to failure.
 */
#include "agent/host/apps/app_uninstall.h"

#include <gtest/gtest.h>

#include "agent/host/apps/app_records.h"
#include "agent/host/apps/app_test_support.h"
#include "base/quote.h"
#include "base/read_file.h"
#include "shared/manifest/snapshot.h"
#include "testing/probe_notifier.h"

namespace pelmor::host {
namespace {

using apptest::jsonText;
using testing::GuestAnswer;
using V = std::vector<std::string>;

class AppUninstallTest : public apptest::AppRoadTest {
 protected:
  AppUninstallTest() {
    raw = apptest::text(apptest::app("notes", "1", {'a'}));
    serve(raw);
  }
  // Scripts the calls around an uninstall that succeeds; an empty text stands for an app that is
  // not installed. app.uninstall itself is left to the guest's default answer, which the success
  // tests need to be a success.
  void serve(const std::string& installed) {
    guest->On("drbd.status", GuestAnswer::Ok(std::string(apptest::kServing)));
    guest->On("app.installed", GuestAnswer::Ok(jsonText(installed)));
    guest->On("app.converge", GuestAnswer::Ok("[]"));
    guest->On("app.home-assistant.nudge", GuestAnswer::Ok("false"));
    guest->On("app.list", GuestAnswer::Ok("[]"));
    guest->On("image.remove", GuestAnswer::Ok("{}"));
  }
  api::DirectiveOutcome uninstall(const std::string& payload) {
    return applyAppUninstall(cfg, base::Context::Background(), g(), &alerts, logf,
                             {"u1", "app-uninstall", payload});
  }
  std::string raw;
  testing::ProbeNotifier alerts;
};

TEST_F(AppUninstallTest, PayloadsAreANameAndOptionallyNow) {
  // In order: a wrong second word, a third word, no word, an upper-case letter, a leading dash,
  // and a path followed by a valid second word.
  for (const std::string& bad :
       V{"mealie later", "mealie now please", "", "Mealie", "-mealie", "../x now"}) {
    EXPECT_EQ(uninstall(bad).detail,
              base::Quote(bad) + " is not an app's name, optionally followed by \"now\"");
  }
  // The refusal has to come before the guest is even asked for its status.
  EXPECT_TRUE(guest->Calls().empty());
}

TEST_F(AppUninstallTest, KeepsTheDataForThirtyDaysInTheHostsZone) {
  // Noon on 1 March in a zone that moves its clocks on 29 March: 720 hours later is 31 March.
  auto zone = tz::LoadLocation("Europe/Berlin");
  ASSERT_TRUE(zone.has_value());
  cfg.zone = *zone;
  clock.Set(zone->Date(2026, 3, 1, 12));
  // Puts the cached manifest in place first, so that its absence at the end shows a removal.
  ASSERT_TRUE(cacheApp(cfg, "notes", raw).has_value());
  api::DirectiveOutcome o = uninstall("notes");
  EXPECT_EQ(o.state, api::kStateDone);
  EXPECT_EQ(o.detail,
            "notes is uninstalled; its data is kept until Tue 31 Mar, and installing it again "
            "before then brings it back as you left it");
  // The one container gives one app.stop, ahead of the uninstall. Images and the nudge follow only
  // afterwards, and a success needs no converge.
  EXPECT_EQ(guest->Verbs(), (V{"drbd.status", "app.installed", "app.stop", "app.uninstall",
                               "app.list", "image.remove", "app.home-assistant.nudge"}));
  EXPECT_NE(guest->Payloads("app.uninstall").at(0).find(R"("keep":true)"), std::string::npos);
  EXPECT_FALSE(base::ReadFile(cfg.app_cache + "/notes.json").has_value());
  ASSERT_EQ(alerts.Got().size(), 1u);
  EXPECT_EQ(alerts.Got()[0].key, "app:notes");
  EXPECT_EQ(alerts.Got()[0].kind, "resolved");
  EXPECT_EQ(alerts.Got()[0].body, "notes was uninstalled from machine pc1.");
}

TEST_F(AppUninstallTest, NowDeletesAndAKeptCopyAloneIsDeletedToo) {
  EXPECT_EQ(uninstall("notes now").detail, "notes is uninstalled, and its data deleted");
  // A new guest starts with no recorded calls, so index 0 below is the uninstall sent when nothing
  // was installed.
  Connect(apptest::kAppVerbs);
  serve("");
  EXPECT_EQ(uninstall("notes now").detail, "nothing of notes is kept any more");
  // Checks that keep is not true, which holds whether the field is sent as false or left out.
  EXPECT_EQ(guest->Payloads("app.uninstall").at(0).find(R"("keep":true)"), std::string::npos);
  EXPECT_EQ(uninstall("notes").detail, "notes is not installed here");
}

TEST_F(AppUninstallTest, AnAppWithoutDataOrFilesKeepsNothing) {
  manifest::Manifest m = apptest::app("notes", "1");
  // Replaces the data mount, so the data is asked to be kept but there is none, and the answer
  // must promise nothing.
  m.containers[0].mounts = {{"cache", "c", "/cache"}};
  serve(apptest::text(m));
  EXPECT_EQ(uninstall("notes").detail, "notes is uninstalled");
}

TEST_F(AppUninstallTest, ANodeThatDoesNotServeOnlyForgets) {
  ASSERT_TRUE(cacheApp(cfg, "notes", raw).has_value());
  guest->On("drbd.status", GuestAnswer::Ok(std::string(apptest::kNotServing)));
  EXPECT_EQ(uninstall("notes").detail, "notes forgotten on this machine (not serving)");
  // The status is the only call: a node that is not serving must not stop or remove anything in
  // the guest.
  EXPECT_EQ(guest->Verbs(), (V{"drbd.status"}));
  EXPECT_FALSE(base::ReadFile(cfg.app_cache + "/notes.json").has_value());
}

TEST_F(AppUninstallTest, AFailedUninstallStartsTheAppAgain) {
  guest->On("app.uninstall", GuestAnswer::Fail("busy"));
  EXPECT_EQ(uninstall("notes").detail, "uninstall notes: busy");
  // The app was stopped before the uninstall failed, so the last call must be the one that starts
  // it again.
  EXPECT_EQ(guest->Verbs().back(), "app.converge");
  guest->On("app.converge", GuestAnswer::Fail("stuck"));
  EXPECT_EQ(uninstall("notes").detail,
            "uninstall notes: busy; AND the node could not converge afterwards: stuck");
  // Even with the act's own time spent, the converge still runs, on its own bound.
  auto [spent, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  guest->ClearCalls();
  guest->On("app.converge", GuestAnswer::Ok("[]"));
  guest->On("app.uninstall", GuestAnswer::Fail("busy"));
  applyAppUninstall(cfg, spent, g(), &alerts, logf, {"u1", "app-uninstall", "notes"});
  // The context is cancelled before the act begins, so the first read may already fail and leave
  // no recorded call. The check accepts that, and otherwise wants a converge as the last call.
  EXPECT_TRUE(guest->Verbs().empty() || guest->Verbs().back() == "app.converge");
}

TEST_F(AppUninstallTest, KeptCopyIsTheNewestUninstallMember) {
  serve("");
  auto entry = [](const std::string& trigger, int day) {
    manifest::SnapshotEntry e;
    // The trigger goes into the member's name as well as the metadata; keptCopyOf judges by the
    // name.
    e.member = manifest::SnapshotMember("notes", trigger,
                                        std::chrono::sys_days{std::chrono::March / day / 2026});
    e.meta.trigger = trigger;
    return e;
  };
  // Oldest first, with a clock member at the end, so that picking the first uninstall or simply
  // the last entry would fail.
  std::vector<manifest::SnapshotEntry> ring = {entry("uninstall", 1), entry("clock", 2),
                                               entry("uninstall", 3), entry("clock", 4)};
  guest->On("data.members", GuestAnswer::Ok(base::EncodeJson(ring).value()));
  auto kept = keptCopyOf(cfg, base::Context::Background(), g(), "notes");
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->member, ring[2].member);
  // The ring is still scripted as before; only the installed manifest changes, and that alone must
  // make the answer empty.
  serve(raw);
  kept = keptCopyOf(cfg, base::Context::Background(), g(), "notes");
  EXPECT_TRUE(kept.has_value() && kept->member.empty());
}

TEST_F(AppUninstallTest, EmptiesACacheAndStartsTheAppAgainWhateverHappened) {
  auto empty = [&] {
    return applyAppCacheEmpty(cfg, base::Context::Background(), g(), logf,
                              {"c1", "app-cache-empty", "notes"});
  };
  // The fixture's manifest mounts only the data tier. The count of stops below shows that the
  // refusal came before the app was touched.
  EXPECT_EQ(empty().detail, "notes keeps no cache");
  const V verbs = guest->Verbs();
  EXPECT_EQ(std::count(verbs.begin(), verbs.end(), "app.stop"), 0);
  manifest::Manifest m = apptest::app("notes", "1");
  m.containers[0].mounts.push_back({"cache", "c", "/cache"});
  serve(apptest::text(m));
  EXPECT_EQ(empty().detail, "notes's cache is empty; it is starting again");
  guest->On("cache.empty", GuestAnswer::Fail("busy"));
  EXPECT_EQ(empty().detail, "empty notes's cache: busy; it was started again as it was");
  guest->On("app.converge", GuestAnswer::Fail("stuck"));
  // cache.empty still fails from the step before, so the text says false for the cache and gives
  // the converge's error.
  EXPECT_EQ(empty().detail, "start notes again (its cache emptied: false): stuck");
  EXPECT_EQ(applyAppCacheEmpty(cfg, base::Context::Background(), g(), logf,
                               {"c1", "app-cache-empty", "../x"})
                .detail,
            R"("../x" is not an app's name)");
}

TEST_F(AppUninstallTest, UsageIsReadOnlyForAnAppsName) {
  auto usage = [&](const std::string& payload) {
    return applyAppUsage(base::Context::Background(), opsOf<usageReader>(slot),
                         {"s1", "app-usage", payload});
  };
  guest->On("storage.usage", GuestAnswer::Ok(R"({"data":{"total":5}})"));
  EXPECT_EQ(usage("").detail, "no app named");
  EXPECT_EQ(usage("../x").detail, R"("../x" is not an app's name)");
  // The usage answer was already scripted, so an empty call list shows that both names were
  // refused without asking the guest.
  EXPECT_TRUE(guest->Calls().empty());
  api::DirectiveOutcome o = usage("notes");
  EXPECT_EQ(o.state, api::kStateDone) << o.detail;
  guest->On("storage.usage", GuestAnswer::Fail("no such app"));
  EXPECT_EQ(usage("notes").detail, "measure notes: no such app");
  // The name is valid here, so the check for a null reader is the one that answers.
  EXPECT_EQ(
      applyAppUsage(base::Context::Background(), nullptr, {"s1", "app-usage", "notes"}).detail,
      "this VM is too old to measure an app; update the VM first");
}

}  // namespace
}  // namespace pelmor::host
