// For the tests of the care pages: every record they read placed in the test dashboard's
// folder, the headers of a form posted from one of its pages, and the log as one text.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dashboard/test_support.h"

namespace pelmor::dashboard::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The alerts, the host-contact stamp, the name, the backup record with its key and marker, and
// the snapshot ring, each a path in `d`'s folder (none of them written).
inline void PlaceCareFiles(TestDashboard& d) {
  d.app.alerts_path = d.dir.Path("alerts.json");
  d.app.host_contact_path = d.dir.Path("host-contact");
  d.app.nesk_path = d.dir.Path("nesk.json");
  d.app.backup_path = d.dir.Path("backup.json");
  d.app.backup_key_path = d.dir.Path("backup-key");
  d.app.backup_key_saved_path = d.dir.Path("backup-key-saved");
  d.app.snapshots_path = d.dir.Path("snapshots") + "/";
  std::filesystem::create_directories(d.app.snapshots_path);
}

// A POST from the dashboard's own page at `path`.
inline Headers FromPage(std::string_view path) {
  return {{"Origin", "http://pelmor.local"},
          {"Referer", "http://pelmor.local" + std::string(path)}};
}

inline std::string Logged(const TestDashboard& d) {
  std::string all;
  for (const std::string& line : d.logs.Lines()) all += line + "\n";
  return all;
}

}  // namespace pelmor::dashboard::test
