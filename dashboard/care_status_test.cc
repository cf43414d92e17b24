// The home page's status line over the care cards: the host's silence first, then the stage,
// then the alerts that need attention, then the household's own steps.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/rfc3339.h"
#include "dashboard/test_support.h"
#include "shared/notify/alert.h"

namespace pelmor::dashboard {
namespace {

using ::testing::HasSubstr;

// Each case gets a dashboard of its own, so no record, stamp or sign-in carries over to the next.
TEST(CareStatusTest, TheStatusLineTakesTheFirstThatApplies) {
  struct Case {
    bool installed;
    int attention;
    bool silent;
    bool key;
    const char* status;
  };
  for (const Case& c : {
           // The rows overlap on purpose to fix the order. The third has an alert and an unsaved
           // key, and the alert wins; the fifth has three alerts but no app, and the missing app
           // wins; the last adds silence, which beats both.
           Case{true, 0, false, false, "Everything is running."},
           Case{true, 0, false, true, "Everything is running. The rest is only yours to do."},
           Case{true, 1, false, true, "One thing needs your attention."},
           Case{true, 3, false, false, "3 things need your attention."},
           Case{false, 3, false, false, "Pelmor is installed and running. Nothing else is, yet."},
           Case{false, 3, true, false, "Pelmor is not answering · last heard from 9 Mar 11:58"},
       }) {
    test::TestDashboard d;
    d.app.alerts_path = d.dir.Path("alerts.json");
    d.app.host_contact_path = d.dir.Path("host-contact");
    d.app.backup_path = d.dir.Path("backup.json");
    d.app.backup_key_path = d.dir.Path("backup-key");
    // This file is never written, so the name card adds no step and only the backup key can.
    d.app.nesk_path = d.dir.Path("no-nesk.json");
    if (c.installed) d.Installed({"mealie"});
    std::vector<notify::Record> records;
    for (int i = 0; i < c.attention; ++i) {
      notify::Record r;
      r.key = "k" + std::to_string(i);
      r.kind = "open";
      r.severity = "warning";
      r.at = base::OffsetTime{d.now, 0};
      records.push_back(r);
    }
    d.dir.WriteFile("alerts.json", *base::EncodeJson(records));
    d.dir.WriteFile("backup.json", R"({"folder":"/b","on":true})");
    if (c.key) d.dir.WriteFile("backup-key", "abcd-efgh-ijkl-mnop-qrst-uvwx-yz01-2345");
    if (c.silent) {
      // The stamp is empty, so the last contact can only be read from the file's times. They are
      // set two minutes before the test clock's 12:00, hence 11:58 in the expected line.
      d.dir.WriteFile("host-contact", "");
      const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                         (d.now - std::chrono::minutes(2)).time_since_epoch())
                         .count();
      const timespec times[2] = {{s, 0}, {s, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, d.app.host_contact_path.c_str(), times, 0), 0);
    }
    const std::string cookie = d.SignIn();
    // The closing tag is part of the match; without it, "Everything is running." would also match
    // the longer line that begins the same way.
    EXPECT_THAT(d.Get("/", cookie).body,
                HasSubstr(std::string("<p class=\"note\">") + c.status + "</p>"))
        << c.status;
  }
}

}  // namespace
}  // namespace pelmor::dashboard
