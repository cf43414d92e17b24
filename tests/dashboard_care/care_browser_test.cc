// The care pages in Chromium, driven by playwright-core (care_browser.cjs): an alert dismissed,
// the name card's forms, "back up now" followed to its end, both uninstall buttons and "Delete
// now", and a restore from a backup while the backups card polls. The dashboard is served in
// process over files in a temporary folder; the admin port is scripted: each directive is
// answered from the table in Answer, which also rewrites the guest's records as the host would.
// Everything runs in a network namespace of the test's own with only its loopback link.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/json.h"
#include "base/rfc3339.h"
#include "dashboard/care_test_support.h"
#include "shared/notify/alert.h"
#include "testing/fake_admin_port.h"
#include "tests/dashboard/in_process_browser.h"

namespace pelmor::dashboard {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class CareBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    d.now =
        base::Time(std::chrono::time_point_cast<base::Duration>(std::chrono::system_clock::now()));
    d.app.port = &port;
    test::PlaceCareFiles(d);
    d.app.view_wait = std::chrono::seconds(15);
    std::filesystem::create_directories(d.dir.Path("signals"));

    std::vector<CatalogApp> listed(2);
    listed[0].name = "mealie";
    listed[0].title = "Mealie";
    listed[1].name = "vaultwarden";
    listed[1].title = "Vaultwarden";
    for (CatalogApp& a : listed) a.available = true;
    d.Listed(listed);
    d.Installed({"mealie", "vaultwarden"});

    notify::Record alert;
    alert.key = "disk";
    alert.kind = "open";
    alert.severity = "critical";
    alert.title = "Pelmor: the disk is nearly full";
    alert.body = "Less than a tenth of it is free.";
    alert.at = base::OffsetTime{d.now - std::chrono::minutes(5), 3600};
    alerts = {alert};
    WriteAlerts();
    d.dir.WriteFile("nesk.json", R"({"state":"","name":"oak-7.pelmor.example"})");
    Backup b;
    b.folder = "/backups";
    b.on = true;
    d.dir.WriteFile("backup.json", *base::EncodeJson(b));
    d.dir.WriteFile("backup-key", "abcd-efgh-ijkl-mnop-qrst-uvwx-yz01-2345\n");
    port.SetAnswer(
        [this](const base::Context& ctx, const api::Directive& dir) { return Answer(ctx, dir); });
  }

  void WriteAlerts() { d.dir.WriteFile("alerts.json", *base::EncodeJson(alerts)); }

  // The scripted host.
  base::Result<api::DirectiveOutcome> Answer(const base::Context& ctx, const api::Directive& dir) {
    std::lock_guard lock(mu);
    if (dir.kind == "alert-dismiss") {
      alerts[0].dismissed = true;
      WriteAlerts();
    } else if (dir.kind == "nesk-claim") {
      d.dir.WriteFile("nesk.json", R"({"state":"pending","name":"oak-7.pelmor.example","email":")" +
                                       dir.payload + "\"}");
    } else if (dir.kind == "app-uninstall") {
      if (dir.payload == "vaultwarden") {
        d.Installed({"mealie"});
        d.dir.WriteFile("snapshots/vaultwarden-uninstall-20260309T120000Z", "");
        d.dir.WriteFile("snapshots/vaultwarden-uninstall-20260309T120000Z.json", "{}");
      } else {
        std::filesystem::remove(d.dir.Path("snapshots/vaultwarden-uninstall-20260309T120000Z"));
      }
    } else if (dir.kind == "app-members") {
      return api::Done(dir.id, "[]");
    } else if (dir.kind == "app-usage") {
      return api::Done(
          dir.id,
          R"({"data":{"total":0,"cap":-1,"members":0,"measured":true,"current":2000000000}})");
    } else if (dir.kind == "backup-list") {
      return api::Done(
          dir.id,
          R"([{"id":"abcd1234","at":"2026-03-08T02:00:00Z","own":true,"apps":[{"name":"mealie","version":"1.2.0","takenAt":"2026-03-08T01:59:00Z"}]}])");
    } else if (dir.kind == "backup-restore") {
      // Runs until the browser has seen the card report it.
      const std::string signal = d.dir.Path("signals/restore-seen");
      while (!std::filesystem::exists(signal)) {
        if (!ctx.WaitFor(std::chrono::milliseconds(50))) return base::Fail(base::Error("gave up"));
      }
      return api::Done(dir.id, "restored");
    }
    return api::Done(dir.id);
  }

  std::mutex mu;
  std::vector<notify::Record> alerts;
  testing::FakeAdminPort port;
  test::TestDashboard d;
};

TEST_F(CareBrowserTest, TheCareFlowsInChromium) {
  test::NeedBrowserPeers();
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_TRUE(test::EnterLoopbackOnlyNamespace());
  d.Handoff("c0de");
  base::RunResult run =
      test::DriveInChromium(d, PELMOR_SOURCE_DIR "/tests/dashboard_care/care_browser.cjs",
                            {{"CODE", "c0de"}, {"FOLDER", d.dir.path()}}, std::chrono::minutes(4));
  EXPECT_TRUE(run.ok()) << run.output;
  EXPECT_THAT(run.output, Not(HasSubstr("FAIL")));
  for (const char* step :
       {"ok: the alert is dismissed and gone after the wait", "ok: Not now puts the name step off",
        "ok: a claim shows Check your email and polls",
        "ok: back up now shows the run since its time", "ok: the run's end is shown once",
        "ok: Uninstall on the app's page asks first", "ok: the uninstalled app keeps a copy",
        "ok: Delete now asks first and deletes", "ok: the restore is reported while the card polls",
        "ok: the restore's success is told", "ok: no content security violation or script error"}) {
    EXPECT_THAT(run.output, HasSubstr(step));
  }
  std::vector<std::string> kinds;
  for (const api::Directive& sent : port.Sent()) kinds.push_back(sent.kind + " " + sent.payload);
  EXPECT_THAT(kinds, ::testing::Contains("app-uninstall vaultwarden now"));
  EXPECT_THAT(kinds,
              ::testing::Contains(R"(backup-restore {"app":"mealie","snapshot":"abcd1234"})"));
}

}  // namespace
}  // namespace pelmor::dashboard
