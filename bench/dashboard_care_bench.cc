// The dashboard's care pages in process, each directive answered at once by a fake port: the
// Activity page over 1,000 alert records, the backups card over 200 listings and 7 nights, and
// the "/backup" page.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/json.h"
#include "base/rfc3339.h"
#include "dashboard/care_test_support.h"
#include "shared/notify/alert.h"
#include "testing/fake_admin_port.h"

namespace pelmor::dashboard {
namespace {

// The constructor builds all the files, the session and the canned answer, so Page times nothing
// but requests. The port has to be attached before any page asks it something.
struct CareDashboard {
  CareDashboard() {
    d.app.port = &port;
    test::PlaceCareFiles(d);
    d.Installed({"mealie", "vaultwarden"});
    cookie = d.SignIn();

    std::vector<notify::Record> alerts;
    for (int i = 0; i < 1000; ++i) {
      notify::Record r;
      // Forty keys over 1,000 records give each app 25 of them. Every third record, 334 in all, is
      // a resolution with no severity.
      r.key = fmt::format("app:{}", i % 40);
      r.kind = i % 3 == 0 ? "resolved" : "open";
      r.severity = i % 3 == 0 ? "" : "warning";
      r.title = fmt::format("Pelmor: app {} needs a look", i % 40);
      r.body = "It stopped answering; Pelmor restarted it.";
      // Runs oldest to newest: record 0 is 1,000 minutes old and record 999 one minute old.
      r.at = base::OffsetTime{d.now - std::chrono::minutes(1000 - i), 3600};
      alerts.push_back(r);
    }
    d.dir.WriteFile("alerts.json", *base::EncodeJson(alerts));

    Backup b;
    b.folder = "/backups";
    b.on = true;
    std::vector<BackupListing> list;
    for (int i = 0; i < 200; ++i) {
      BackupListing l;
      // Sixteen hex digits, distinct because the first eight are the index: i = 1 gives
      // "0000000100001eef".
      l.id = fmt::format("{:08x}{:08x}", i, i * 7919);
      // Runs newest to oldest, the reverse of the alerts: 2 hours ago, then 26, then 50. Every
      // fifth listing, 40 in all, is marked as not this home's own.
      l.at = base::OffsetTime{d.now - std::chrono::hours(2 + 24 * i), 0};
      l.own = i % 5 != 0;
      l.apps = {BackupApp{"mealie", "1.2.0", l.at}, BackupApp{"vaultwarden", "1.30", l.at}};
      list.push_back(l);
    }
    for (int i = 0; i < 7; ++i) {
      BackupRun n;
      // The nights reuse the first seven listings' times, and each snapshot name starts with its
      // listing's id, so the two can be matched by prefix. Night 3 carries an error as well.
      n.at = list[i].at;
      n.snapshot = list[i].id + "ffff";
      n.bytes_added = 1048576 * (i + 1);
      n.size = 3LL << 30;
      if (i == 3) n.error = "the folder went away";
      b.nights.push_back(n);
    }
    d.dir.WriteFile("backup.json", *base::EncodeJson(b));
    d.dir.WriteFile("backup-key", "abcd-efgh-ijkl-mnop-qrst-uvwx-yz01-2345\n");
    const std::string listing = *base::EncodeJson(list);
    // Gives the same listing to whatever directive arrives, under that directive's id.
    port.SetAnswer([listing](const base::Context&, const api::Directive& dir) {
      return base::Result<api::DirectiveOutcome>(api::Done(dir.id, listing));
    });
  }
  void Page(benchmark::State& state, std::string_view target) {
    for (auto _ : state) {
      http::Response r = d.Get(target, cookie);
      if (r.status != 200) state.SkipWithError("not answered");
      benchmark::DoNotOptimize(r.body);
    }
  }
  // Declared before the dashboard, which holds a pointer to it: members are destroyed in reverse
  // order, so the port outlives its user.
  testing::FakeAdminPort port;
  test::TestDashboard d;
  std::string cookie;
};

void BM_ActivityPage1000Alerts(benchmark::State& state) {
  // The temporary lives until the end of this statement, so the fixture stands for the whole run.
  CareDashboard().Page(state, "/activity");
}
BENCHMARK(BM_ActivityPage1000Alerts)->Unit(benchmark::kMillisecond);

void BM_BackupsCard200Listings(benchmark::State& state) {
  CareDashboard().Page(state, "/f/backups");
}
BENCHMARK(BM_BackupsCard200Listings)->Unit(benchmark::kMillisecond);

void BM_BackupPage(benchmark::State& state) { CareDashboard().Page(state, "/backup"); }
BENCHMARK(BM_BackupPage)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pelmor::dashboard

BENCHMARK_MAIN();
