// The dashboard's records: the views the host hands the guest for the dashboard, and the usage
// and backup listings the guest answers, which the host passes on to the dashboard unchanged.
// The guest decodes and re-encodes them whole, so every key is declared here. One definition
// serves the guest's verbs, the host's typed client and the dashboard that reads the files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/time.h"

namespace pelmor::dashboard {

// dashboard.handoff: the one-time sign-in code, good for ten minutes after `issued`.
struct Handoff {
  std::string code;
  std::string name;
  std::string username;
  std::string language;
  base::OffsetTime issued;
};
PELMOR_JSON_FIELDS(Handoff, (code, "code"), (name, "name", kOmitEmpty),
                   (username, "username", kOmitEmpty), (language, "language", kOmitEmpty),
                   (issued, "issued"));

// A handoff's code is good for this long after `issued`.
inline constexpr base::Duration kHandoffLifetime = std::chrono::seconds(600);

// Whether `now` is past `issued` plus the lifetime; at exactly the lifetime the code still holds.
// A handoff without `issued` (the zero time) has expired at once.
bool Expired(const Handoff& handoff, base::Time now);

// dashboard.nesk: the household's remote-access name as the name-service runner sees it.
struct Nesk {
  std::string state;  // "pending", "registered", how the last claim ended, or empty
  std::string name;
  std::string email;
  std::string reason;
  std::optional<base::OffsetTime> cert_until;  // absent until a certificate is held
  std::string resolves;                        // "yes", "blocked", or empty before any answer
  std::string address;
};
PELMOR_JSON_FIELDS(Nesk, (state, "state"), (name, "name"), (email, "email", kOmitEmpty),
                   (reason, "reason", kOmitEmpty), (cert_until, "certUntil", kOmitEmpty),
                   (resolves, "resolves", kOmitEmpty), (address, "address", kOmitEmpty));

// One nightly backup run.
struct BackupRun {
  base::OffsetTime at;
  std::string snapshot;
  int64_t bytes_added = 0;
  int64_t size = 0;
  std::string error;
  bool wrong_key = false;
};
PELMOR_JSON_FIELDS(BackupRun, (at, "at"), (snapshot, "snapshot", kOmitEmpty),
                   (bytes_added, "bytesAdded"), (size, "size", kOmitEmpty),
                   (error, "error", kOmitEmpty), (wrong_key, "wrongKey", kOmitEmpty));

// The end of the last run the household started from the dashboard.
struct BackupEnd {
  base::OffsetTime started;
  bool failed = false;
  std::string detail;
};
PELMOR_JSON_FIELDS(BackupEnd, (started, "started"), (failed, "failed", kOmitEmpty),
                   (detail, "detail"));

// dashboard.backup: the nightly backup's state.
struct Backup {
  std::string folder;
  bool on = false;
  std::string previous;
  std::vector<BackupRun> nights;  // newest first
  std::string offsite_in;         // the file-syncing service whose folder holds the backups
  bool offsite_synced = false;
  bool offsite_unknown = false;
  std::optional<base::OffsetTime> running;  // when the run under way began
  std::optional<BackupEnd> ended;
};
PELMOR_JSON_FIELDS(Backup, (folder, "folder"), (on, "on"), (previous, "previous", kOmitEmpty),
                   (nights, "nights", kOmitEmpty), (offsite_in, "offsiteIn", kOmitEmpty),
                   (offsite_synced, "offsiteSynced", kOmitEmpty),
                   (offsite_unknown, "offsiteUnknown", kOmitEmpty),
                   (running, "running", kOmitEmpty), (ended, "ended", kOmitEmpty));

// One app of the catalog: the index entry's keys, then what this household has of it.
struct CatalogApp {
  std::string name;
  bool available = false;
  std::string version;
  std::string identity;  // "sha256:" and the manifest's digest
  std::string title;
  std::string functionality;
  std::string description;
  std::string icon;
  std::string homepage;
  bool wished = false;
  bool installed = false;
  std::string running;  // the installed version
  bool update = false;
};
PELMOR_JSON_FIELDS(CatalogApp, (name, "name"), (available, "available", kOmitEmpty),
                   (version, "version", kOmitEmpty), (identity, "identity", kOmitEmpty),
                   (title, "title"), (functionality, "functionality"), (description, "description"),
                   (icon, "icon", kOmitEmpty), (homepage, "homepage"),
                   (wished, "wished", kOmitEmpty), (installed, "installed", kOmitEmpty),
                   (running, "running", kOmitEmpty), (update, "update", kOmitEmpty));

// dashboard.catalog: the catalog as this household sees it, in the index's order.
struct Catalog {
  base::OffsetTime fetched;
  std::optional<std::vector<CatalogApp>> apps;  // absent writes null, as a catalog never read
  std::string url = {};  // where the host reads the catalog from; "" when it does not say
};
PELMOR_JSON_FIELDS(Catalog, (fetched, "fetched"), (apps, "apps"), (url, "url", kOmitEmpty));

// The title the catalog gives `app` (even an empty one), else TitleOf the name; the catalog may
// be absent.
std::string Title(const Catalog* catalog, std::string_view app);

// A title made from an app's name: each piece between hyphens gains an upper-case first byte and
// the pieces are joined with blanks ("home-assistant" gives "Home Assistant").
std::string TitleOf(std::string_view app);

// One installed app's release as the Home Assistant integration reads it from the alerts
// folder's apps.json: every key is always written.
struct AppRelease {
  std::string name;
  std::string title;
  std::string running;
  std::string latest;  // the catalog's version when an update is offered, else the running one
  bool update = false;
};
PELMOR_JSON_FIELDS(AppRelease, (name, "name"), (title, "title"), (running, "running"),
                   (latest, "latest"), (update, "update"));

// The catalog's installed apps as releases, in catalog order; empty (not absent) when none is.
std::vector<AppRelease> Releases(const Catalog& catalog);

// One tier of an app's usage, in bytes.
struct TierUsage {
  int64_t total = 0;
  int64_t cap = 0;  // -1 when the tier has no limit
  int64_t members = 0;
  bool measured = false;  // the figures below are known
  int64_t current = 0;
  int64_t uncompressed = 0;
  int64_t history = 0;
};
PELMOR_JSON_FIELDS(TierUsage, (total, "total"), (cap, "cap"), (members, "members"),
                   (measured, "measured", kOmitEmpty), (current, "current", kOmitEmpty),
                   (uncompressed, "uncompressed", kOmitEmpty), (history, "history", kOmitEmpty));

// The reply of storage.usage; a tier the app lacks is absent.
struct AppUsage {
  std::optional<TierUsage> data;
  std::optional<TierUsage> files;
  std::optional<TierUsage> cache;
  bool measuring = false;  // a measurement is under way
};
PELMOR_JSON_FIELDS(AppUsage, (data, "data", kOmitEmpty), (files, "files", kOmitEmpty),
                   (cache, "cache", kOmitEmpty), (measuring, "measuring", kOmitEmpty));

// One app in a night's backup.
struct BackupApp {
  std::string name;
  std::string version;
  base::OffsetTime taken_at;
};
PELMOR_JSON_FIELDS(BackupApp, (name, "name"), (version, "version", kOmitEmpty),
                   (taken_at, "takenAt"));

// One night of a repository, as data.backup.list answers it.
struct BackupListing {
  std::string id;
  base::OffsetTime at;
  bool own = false;  // made by this household
  std::vector<BackupApp> apps;
  int64_t added = 0;
  int64_t size = 0;
};
PELMOR_JSON_FIELDS(BackupListing, (id, "id"), (at, "at"), (own, "own"), (apps, "apps", kOmitEmpty),
                   (added, "added", kOmitEmpty), (size, "size", kOmitEmpty));

// The answer of backup-folder before the change is confirmed: what the folder asked about holds.
struct BackupFolderCheck {
  std::string folder;
  bool empty = false;      // no backups there
  bool other_key = false;  // the backups there do not open with this household's key
  int64_t own = 0;         // how many of them this household made
  int64_t earlier = 0;     // how many others there are
  std::optional<base::OffsetTime> newest;  // the newest of this household's
  std::string previous;                    // the folder used so far, when it holds backups
};
PELMOR_JSON_FIELDS(BackupFolderCheck, (folder, "folder"), (empty, "empty", kOmitEmpty),
                   (other_key, "otherKey", kOmitEmpty), (own, "own", kOmitEmpty),
                   (earlier, "earlier", kOmitEmpty), (newest, "newest", kOmitEmpty),
                   (previous, "previous", kOmitEmpty));

// An app's image download under way, as the dashboard shows it: what it takes to download and
// once installed, and when the guest wrote the record.
struct Pull {
  std::string app;
  int64_t size = 0;
  int64_t installed_size = 0;
  base::Time started = base::kZeroTime;  // UTC
};
PELMOR_JSON_FIELDS(Pull, (app, "app"), (size, "size"), (installed_size, "installedSize"),
                   (started, "started"));

// The app's pull record: /run/pelmor/dashboard/pull-<app>.json. Nothing is checked here; the
// guest admits only a safe unit name as the app.
inline std::string PullPath(std::string_view app) {
  return "/run/pelmor/dashboard/pull-" + std::string(app) + ".json";
}

}  // namespace pelmor::dashboard
