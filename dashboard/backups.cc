/*
 * Lists the backups in the folder, shows one of them, and restores a single app from it, asking
 * the host for the work through Ask. Listings are fetched anew for each page and joined with the
 * nights of the local backup record. A restore takes two posts: the first renders a confirmation,
 * the second records an entry in app.restores and hands the slow work to a background task. That
 * map, guarded by app.mu, is how the task reports to the card: RunRestore fills in the ending, and
 * BackupsCard shows it and drops a success.
 */
#include "dashboard/backups.h"

#include <algorithm>
#include <kainjow/mustache.hpp>
#include <regex>

#include "base/json.h"
#include "dashboard/answers.h"
#include "dashboard/asked.h"
#include "dashboard/backup_view.h"
#include "dashboard/backup_words.h"
#include "dashboard/catalog_view.h"
#include "dashboard/history.h"
#include "dashboard/pages.h"
#include "dashboard/when_words.h"
#include "dashboard/zone.h"
#include "shared/manifest/manifest.h"

namespace pelmor::dashboard {
namespace {

namespace mustache = kainjow::mustache;

// Shared by the two host requests the confirmation may make, the listing and then the app's
// history.
constexpr base::Duration kRestoreConfirmWait = std::chrono::seconds(120);

// An empty value leaves the key unset, so a template can test for the key itself rather than for
// an empty string.
void SetText(mustache::data& d, const char* key, const std::string& value) {
  if (!value.empty()) d.set(key, value);
}

// Either id begins with the other: the host lists short ids, a night may record the full one.
bool SameSnapshot(std::string_view a, std::string_view b) {
  return a.starts_with(b) || b.starts_with(a);
}

bool IsInstalled(const std::vector<std::string>& installed, std::string_view name) {
  return std::find(installed.begin(), installed.end(), name) != installed.end();
}

http::Response Unreadable(const base::Error& error) {
  return http::Response::Text(502, "could not read the backups: " + error.message() + "\n");
}

// Runs as a background task after the post has been answered, hence the background context and the
// arguments held by value. RequestBackupRestore has already put the entry under `name`, and
// BackupsCard does not erase it before `done` is set.
void RunRestore(App& app, std::string name, std::string backup, std::string payload) {
  const Asked asked = Ask(base::Context::Background(), app, kinds::kBackupRestore, payload);
  {
    // The lock is taken only once the host has answered; holding it during Ask would stall the
    // card and other restores for the whole restore.
    std::lock_guard lock(app.mu);
    RestoreOp& op = app.restores[name];
    op.done = true;
    op.failed = !asked.Done();
    op.detail = asked.error ? asked.error->message() : asked.outcome.detail;
  }
  app.log("dashboard: restore {} from backup {}: {}", name, backup, asked.Words());
}

}  // namespace

bool BackupID(std::string_view id) {
  if (id.size() < 8 || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Folds three failures into one error: the request did not get through, the host answered that it
// was not done (its detail is then the message), or the detail did not parse as a listing. On
// success that same detail field carries the JSON.
base::Result<std::vector<BackupListing>> Backups(const base::Context& ctx, App& app) {
  const Asked asked = Ask(ctx, app, kinds::kBackupList, "");
  if (asked.error) return base::Fail(*asked.error);
  if (!asked.Done()) return base::Fail(base::Error(asked.outcome.detail));
  base::Result<std::vector<BackupListing>> list =
      base::DecodeJson<std::vector<BackupListing>>(asked.outcome.detail);
  if (!list) return base::Fail(base::Wrapf(list.error(), "the machine's answer did not parse"));
  return list;
}

BackupsCardView BackupsCard(const base::Context& ctx, App& app) {
  BackupsCardView card;
  const tz::Location zone = Zone(app.files, app.zone_path);
  {
    std::lock_guard lock(app.mu);
    // Entries without `backup` set are other restores and stay untouched. A success is erased in
    // the pass that shows it; a failure stays on the card until a new restore of that app replaces
    // it.
    for (auto it = app.restores.begin(); it != app.restores.end();) {
      const RestoreOp& op = it->second;
      if (!op.backup) {
        ++it;
        continue;
      }
      card.ops.push_back(BackupOpView{it->first, AppTitle(app, it->first), op.what,
                                      ClockWords(op.started, zone), op.detail, !op.done,
                                      op.failed});
      card.moving = card.moving || !op.done;
      // `op` refers into the map, so everything needed from it is read before this erase, which
      // also supplies the next valid iterator.
      it = op.done && !op.failed ? app.restores.erase(it) : std::next(it);
    }
  }
  std::sort(card.ops.begin(), card.ops.end(),
            [](const BackupOpView& a, const BackupOpView& b) { return a.title < b.title; });
  // While a restore runs the host is not asked for its list, so a polling card costs only the lock
  // and has no rows.
  if (card.moving) return card;

  base::Result<std::vector<BackupListing>> list = Backups(ctx, app);
  if (!list) {
    card.error = list.error().message();
    return card;
  }
  std::optional<BackupView> state = BackupState(app);
  const std::vector<BackupRun> nights = state ? state->nights : std::vector<BackupRun>{};
  for (const BackupRun& night : nights) {
    if (night.error.empty()) continue;
    // The list is newest first, so its front is the newest backup. With that at 8 Mar 02:00, a
    // failure on 9 Mar is shown and one on 6 Mar is left out; with no backups, every failed night
    // is shown. These rows go in ahead of the backups.
    if (list->empty() || night.at.time > list->front().at.time) {
      card.rows.push_back(BackupRowView{"", BackupWhen(night.at.time, zone), "", night.error});
    }
  }
  for (const BackupListing& b : *list) {
    BackupRowView row{b.id, BackupWhen(b.at.time, zone), "", "", !b.own};
    // Nights are matched only to this install's own backups; an earlier install's row keeps an
    // empty `added` and is marked instead.
    if (b.own) {
      for (const BackupRun& night : nights) {
        // A failed night may have no snapshot id, and an empty id is a prefix of every other, so
        // it must be ruled out before the comparison.
        if (!night.snapshot.empty() && SameSnapshot(night.snapshot, b.id)) {
          row.added = SizeWord(night.bytes_added);
        }
      }
    }
    card.rows.push_back(std::move(row));
  }
  return card;
}

void AddBackupsCard(PageData& data, const BackupsCardView& card) {
  mustache::data c;
  mustache::data ops(mustache::data::type::list);
  for (const BackupOpView& op : card.ops) {
    mustache::data o;
    SetText(o, "App", op.app);
    SetText(o, "Title", op.title);
    SetText(o, "From", op.from);
    SetText(o, "Since", op.since);
    SetText(o, "Detail", op.detail);
    o.set("Running", op.running);
    o.set("Failed", op.failed);
    ops.push_back(o);
  }
  c.set("Ops", ops);
  mustache::data rows(mustache::data::type::list);
  for (const BackupRowView& r : card.rows) {
    mustache::data row;
    SetText(row, "ID", r.id);
    SetText(row, "When", r.when);
    SetText(row, "Added", r.added);
    SetText(row, "Error", r.error);
    row.set("Earlier", r.earlier);
    rows.push_back(row);
  }
  c.set("Rows", rows);
  // A section over `Rows` repeats for each row; this flag lets the template draw what surrounds
  // them once, or say that there are none.
  c.set("HasRows", !card.rows.empty());
  SetText(c, "Error", card.error);
  c.set("Moving", card.moving);
  data.set("BackupsCard", c);
}

http::Response ShowBackup(App& app, http::Request& request, std::string_view id) {
  // A malformed id is answered here as an unknown page, before the host is asked anything.
  if (!BackupID(id)) return NotFoundAnswer();
  base::Result<std::vector<BackupListing>> list = Backups(request.context, app);
  if (!list) return Unreadable(list.error());
  const std::vector<std::string> installed = InstalledApps(app);
  // The id must match exactly, unlike in SameSnapshot: a longer form of a listed short id is not
  // found. `found` points into `list`, which must stay alive until the page is built.
  auto found =
      std::find_if(list->begin(), list->end(), [&](const BackupListing& b) { return b.id == id; });
  if (found == list->end()) return PlainError("that backup is no longer in the folder\n", 404);
  const tz::Location zone = Zone(app.files, app.zone_path);
  PageData data = ShellFor("backup");
  data.set("ID", found->id);
  data.set("When", BackupWhen(found->at.time, zone));
  data.set("Earlier", !found->own);
  // Sizes are shown as a pair when either is above zero; with both at zero the page leaves them
  // out.
  if (found->added > 0 || found->size > 0) {
    data.set("Added", SizeWord(found->added));
    data.set("Size", SizeWord(found->size));
  }
  mustache::data apps(mustache::data::type::list);
  for (const BackupApp& a : found->apps) {
    mustache::data row;
    row.set("Name", a.name);
    row.set("AppTitle", AppTitle(app, a.name));
    SetText(row, "Version", a.version);
    row.set("Taken", BackupWhen(a.taken_at.time, zone));
    row.set("Installed", IsInstalled(installed, a.name));
    apps.push_back(row);
  }
  data.set("Apps", apps);
  data.set("HasApps", !found->apps.empty());
  return RenderPage(app, "backup-details", std::move(data), "backup details page");
}

// Handles both posts of a restore. Without confirm=yes it only reads and renders the confirmation;
// with it, it starts the restore and redirects.
http::Response RequestBackupRestore(App& app, http::Request& request) {
  (void)request.ParseForm();
  const std::string backup = request.FormValue("backup");
  const std::string name = request.FormValue("app");
  // Both later name things on the host (the backup tool's snapshot, the app's folders), so only
  // a backup's id and an app's name go on.
  if (!BackupID(backup) || !manifest::ValidName(name)) {
    return PlainError("a backup and an app are needed\n", 400);
  }
  if (request.FormValue("confirm") != "yes") {
    auto [ctx, cancel] = base::WithTimeout(request.context, kRestoreConfirmWait);
    base::Result<std::vector<BackupListing>> list = Backups(ctx, app);
    if (!list) {
      cancel();
      return Unreadable(list.error());
    }
    const tz::Location zone = Zone(app.files, app.zone_path);
    // Stays empty until both the backup and the app are found, so a vanished backup and a backup
    // without that app get the same 404.
    std::optional<PageData> data;
    std::string version;
    bool installed = false;
    for (const BackupListing& b : *list) {
      if (b.id != backup) continue;
      for (const BackupApp& a : b.apps) {
        if (a.name != name) continue;
        data = ShellFor("backup");
        data->set("Backup", backup);
        data->set("When", BackupWhen(b.at.time, zone));
        data->set("App", name);
        data->set("AppTitle", AppTitle(app, name));
        version = a.version;
        SetText(*data, "Version", version);
        data->set("Taken", BackupWhen(a.taken_at.time, zone));
        installed = IsInstalled(InstalledApps(app), name);
        data->set("Installed", installed);
      }
    }
    if (!data) {
      cancel();
      return PlainError("that backup no longer holds that app\n", 404);
    }
    // The history is asked only for an installed app, and `From` is set only when the running
    // version differs from the backup's. A history that cannot be read just leaves that line off.
    if (installed) {
      base::Result<HistoryRows> rows = Rows(app, ctx, name);
      if (rows && rows->running && rows->running->version != version) {
        data->set("From", rows->running->version);
      }
    }
    cancel();
    return RenderPage(app, "backup-confirm", std::move(*data), "backup confirm page");
  }

  // Encoded before the entry is made, so a failure here leaves no restore in the map that would
  // never finish.
  base::Result<std::string> payload = base::EncodeJson(api::BackupRestore{name, backup});
  if (!payload) return PlainError(payload.error().message(), 500);
  bool start = false;
  {
    // The check and the insert share one lock, so of two confirmations for the same app only one
    // starts. Any unfinished entry under that name blocks it, whereas different apps can be
    // restored side by side. The assignment also replaces an earlier failure.
    std::lock_guard lock(app.mu);
    auto found = app.restores.find(name);
    if (found == app.restores.end() || found->second.done) {
      app.restores[name] = RestoreOp{app.now(), request.FormValue("when"), false, false, "", true};
      start = true;
    }
  }
  if (start) {
    // The task outlives the request, so it owns its strings; `app` is captured by reference and
    // must outlive its tasks.
    app.tasks.Go([&app, name, backup, payload = std::move(*payload)] {
      RunRestore(app, name, backup, payload);
    });
  }
  // A repeated confirmation is redirected too, and finds the restore already running on the card.
  return SeeOther(request, "/backup");
}

}  // namespace pelmor::dashboard
