#include "agent/guestagent/dashboard_records.h"

#include <sys/stat.h>

#include <string_view>
#include <vector>

#include "agent/hass/external_url.h"
#include "base/json.h"
#include "base/process.h"
#include "shared/dashboard/records.h"
#include "shared/notify/alert.h"

namespace pelmor::guestagent::internal {

namespace {

using guestfirmware::Outcome;

// Where one record lies under the run folder and the modes it gets.
struct Place {
  std::string_view folder;
  mode_t folder_mode;  // 0: the system's default at creation, left alone afterwards
  std::string_view file;
  mode_t file_mode;
};

constexpr mode_t kDashboardMode = 0700;  // the handoff's code and the household's views
constexpr mode_t kAlertsMode = 0755;     // read by the Home Assistant integration

constexpr Place kHandoffPlace{"dashboard", kDashboardMode, "handoff.json", 0600};
constexpr Place kNeskPlace{"dashboard", kDashboardMode, "nesk.json", 0644};
constexpr Place kBackupPlace{"dashboard", kDashboardMode, "backup.json", 0644};
constexpr Place kCatalogPlace{"dashboard", kDashboardMode, "catalog.json", 0644};
constexpr Place kAlertsPlace{"alerts", kAlertsMode, "alerts.json", 0644};
constexpr Place kAppsPlace{"alerts", kAlertsMode, "apps.json", 0644};
constexpr Place kExternalURLPlace{"home-assistant", 0, "external-url", 0644};

// "<verb>: <error>: <trimmed output>", the last part kept even when the output is blank.
base::Status RunDirect(const VerbCall& call, std::string_view verb, const std::string& program,
                       const std::vector<std::string>& args) {
  base::RunResult result = call.executor.Run(call.ctx, program, args);
  if (result.ok()) return {};
  return base::Fail(
      base::ErrorWithOutput(verb, result.status.error(), result.output, base::BlankOutput::kKeep));
}

// Makes the folder; one of ours is brought back to its mode when it already existed wider (an
// older agent, or someone's chmod), since `mkdir -m` sets the mode only of a folder it creates.
base::Status EnsureFolder(const VerbCall& call, std::string_view verb, const std::string& folder,
                          mode_t mode) {
  if (mode == 0) return RunDirect(call, verb, "mkdir", {"-p", folder});
  const std::string octal = fmt::format("{:04o}", mode);
  if (auto made = RunDirect(call, verb, "mkdir", {"-p", "-m", octal, folder}); !made) return made;
  auto info = call.executor.Stat(folder);
  if (info && (info->mode & 07777) == mode) return {};
  return RunDirect(call, verb, "chmod", {octal, folder});
}

// Replaces the record's file whole with `bytes`: a new file of a unique name, created with the
// final mode, renamed over the old. Concurrent pushes of one record never share a temporary
// file, and a narrow file is never readable wider, not even for a moment.
base::Status PlaceBytes(const VerbCall& call, std::string_view verb, const std::string& run_dir,
                        const Place& place, std::string_view bytes) {
  const std::string folder = run_dir + "/" + std::string(place.folder);
  if (auto made = EnsureFolder(call, verb, folder, place.folder_mode); !made) return made;
  const std::string path = folder + "/" + std::string(place.file);
  if (auto written = call.executor.ReplaceFile(path, bytes, place.file_mode); !written) {
    return base::Fail(base::Wrapf(written.error(), "{}", verb));
  }
  return {};
}

// The record encoded again (keys it lacks dropped) and placed.
template <typename T>
base::Status PlaceRecord(const VerbCall& call, std::string_view verb, const std::string& run_dir,
                         const Place& place, const T& record) {
  auto bytes = base::EncodeJson(record);
  if (!bytes) return base::Fail(bytes.error());
  return PlaceBytes(call, verb, run_dir, place, *bytes);
}

// Decodes the payload as T and places it.
template <typename T>
base::Status PushDecoded(const VerbCall& call, std::string_view verb, const std::string& run_dir,
                         const Place& place) {
  auto record = base::DecodeJson<T>(call.payload.text);
  if (!record) return base::Fail(record.error());
  return PlaceRecord(call, verb, run_dir, place, *record);
}

}  // namespace

base::Status PushHandoff(const VerbCall& call, const std::string& run_dir) {
  constexpr std::string_view kVerb = "dashboard.handoff";
  auto handoff = base::DecodeJson<dashboard::Handoff>(call.payload.text);
  if (!handoff) return base::Fail(handoff.error());
  if (handoff->code.empty()) return base::Fail(base::Errorf("{}: no code", kVerb));
  return PlaceRecord(call, kVerb, run_dir, kHandoffPlace, *handoff);
}

base::Status PushNesk(const VerbCall& call, const std::string& run_dir) {
  constexpr std::string_view kVerb = "dashboard.nesk";
  auto view = base::DecodeJson<dashboard::Nesk>(call.payload.text);
  if (!view) return base::Fail(view.error());
  if (auto placed = PlaceRecord(call, kVerb, run_dir, kNeskPlace, *view); !placed) return placed;
  // No line feed: the integration hands the text to Home Assistant as it is.
  return PlaceBytes(call, kVerb, run_dir, kExternalURLPlace, ::pelmor::hass::ExternalURL(*view));
}

base::Status PushAlerts(const VerbCall& call, const std::string& run_dir) {
  // A null list is written as an empty one.
  return PushDecoded<std::vector<notify::Record>>(call, "dashboard.alerts", run_dir, kAlertsPlace);
}

base::Status PushBackup(const VerbCall& call, const std::string& run_dir) {
  return PushDecoded<dashboard::Backup>(call, "dashboard.backup", run_dir, kBackupPlace);
}

base::Status PushCatalog(const VerbCall& call, const std::string& run_dir) {
  constexpr std::string_view kVerb = "dashboard.catalog";
  auto catalog = base::DecodeJson<dashboard::Catalog>(call.payload.text);
  if (!catalog) return base::Fail(catalog.error());
  if (auto placed = PlaceRecord(call, kVerb, run_dir, kCatalogPlace, *catalog); !placed) {
    return placed;
  }
  return PlaceRecord(call, kVerb, run_dir, kAppsPlace, dashboard::Releases(*catalog));
}

Outcome DashboardHandoff(const VerbCall& call) { return Outcome::From(PushHandoff(call, kRunDir)); }
Outcome DashboardNesk(const VerbCall& call) { return Outcome::From(PushNesk(call, kRunDir)); }
Outcome DashboardAlerts(const VerbCall& call) { return Outcome::From(PushAlerts(call, kRunDir)); }
Outcome DashboardBackup(const VerbCall& call) { return Outcome::From(PushBackup(call, kRunDir)); }
Outcome DashboardCatalog(const VerbCall& call) { return Outcome::From(PushCatalog(call, kRunDir)); }

}  // namespace pelmor::guestagent::internal
