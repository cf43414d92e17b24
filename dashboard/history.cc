/*
 * Reading and undoing share this code. Rows sends app-members and turns the decoded snapshots into
 * RowViews, History adds the title, any error and the state of an undo, and HistoryData makes
 * template values of that for ShowApp. RequestUndo is posted twice: first it answers with
 * confirmUndo's page, then, with confirm=yes, it records a RestoreOp and starts runUndo in the
 * background. The two paths meet in app.restores, which is guarded by app.mu; no call to the admin
 * port is made while that lock is held.
 */
#include "dashboard/history.h"

#include <kainjow/mustache.hpp>

#include "base/json.h"
#include "base/tz/layouts.h"
#include "dashboard/admin_port.h"
#include "dashboard/answers.h"
#include "dashboard/broker_access.h"
#include "dashboard/catalog_view.h"
#include "dashboard/directives.h"
#include "dashboard/home_view.h"
#include "dashboard/pages.h"
#include "dashboard/pull_progress.h"
#include "dashboard/storage.h"
#include "dashboard/zone.h"

namespace pelmor::dashboard {
namespace {

namespace mustache = kainjow::mustache;
using manifest::SnapshotEntry;

// A manifest that does not parse gives an empty version, which Rows takes as unknown rather than
// as an error.
std::string versionOf(const std::string& manifest_text) {
  base::Result<manifest::Parsed> parsed = manifest::Parse(manifest_text);
  return parsed ? parsed->manifest.version : "";
}

// An empty value leaves its key unset, so a template section on that key is skipped.
void setText(mustache::data& d, const std::string& key, const std::string& value) {
  if (!value.empty()) d.set(key, value);
}

mustache::data rowData(const RowView& r) {
  mustache::data d;
  d.set("Point", r.point);
  setText(d, "When", r.when);
  setText(d, "What", r.what);
  setText(d, "Posted", r.Posted());
  setText(d, "Note", r.note);
  setText(d, "Back", r.back);
  setText(d, "Version", r.version);
  d.set("MovesCode", r.moves_code);
  setText(d, "Caption", r.caption);
  return d;
}

// Runs as a background task after the browser has been answered, hence the fresh context: the
// request's own may have ended long before the 20 minutes are up.
void runUndo(App& app, const std::string& name, const std::string& point) {
  base::Result<api::DirectiveOutcome> outcome = base::Fail(base::Error(kErrNoAdminPort));
  if (app.port != nullptr) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kinds::kAppRestore.wait);
    // Submit is called directly because the log line needs the whole outcome, and Send hands back
    // just the detail.
    outcome = app.port->Submit(ctx, {{}, std::string(kinds::kAppRestore.kind), point});
    cancel();
  }
  {
    std::lock_guard lock(app.mu);
    // This is the record RequestUndo stored. It is still there because History erases, and
    // RequestUndo replaces, a record only once done is set.
    RestoreOp& op = app.restores[name];
    op.done = true;
    if (!outcome) {
      op.failed = true;
      op.detail = outcome.error().message();
    } else {
      op.failed = outcome->state != api::kStateDone;
      op.detail = outcome->detail;
    }
  }
  app.log("dashboard: undo {} to {}: {}", name, point, OutcomeWords(outcome));
}

// Reads the history again instead of relying on the posted form: the words, the time and the
// versions shown come from the row found. A history that can't be read gives 502, a point that has
// since gone gives 404.
http::Response confirmUndo(App& app, http::Request& request, const std::string& name,
                           const std::string& point) {
  auto [ctx, cancel] = base::WithTimeout(request.context, kinds::kAppMembers.wait);
  base::Result<HistoryRows> rows = Rows(app, ctx, name);
  cancel();
  if (!rows) {
    return PlainError("could not read this app's history: " + rows.error().message(), 502);
  }
  const RowView* row = nullptr;
  for (const RowView& r : rows->rows) {
    if (r.point == point) {
      row = &r;
      break;
    }
  }
  if (row == nullptr) return PlainError("that point is no longer on this machine", 404);
  PageData data = ShellFor("apps");
  data.set("App", name);
  data.set("Title", AppTitle(app, name));
  data.set("Point", point);
  setText(data, "What", row->Posted());
  setText(data, "Back", row->back);
  setText(data, "Note", row->note);
  data.set("MovesCode", row->moves_code);
  setText(data, "To", row->version);
  // The running version is given only when the undo changes it, for example from 2.0 to 1.0.
  if (row->moves_code && rows->running) setText(data, "From", rows->running->version);
  return RenderPage(app, "confirm", std::move(data), "confirm page");
}

}  // namespace

// Age is judged by the time in the member's name, so the order of the entries does not matter
// except between equal times. Names that do not parse are passed over.
std::optional<manifest::Manifest> RunningManifest(const std::vector<SnapshotEntry>& entries) {
  const SnapshotEntry* newest = nullptr;
  base::Time newest_at = base::kZeroTime;
  for (const SnapshotEntry& e : entries) {
    std::optional<manifest::SnapshotName> name = manifest::ParseSnapshotMember(e.member);
    if (!name) continue;
    if (newest == nullptr || name->at > newest_at) {
      newest = &e;
      newest_at = name->at;
    }
  }
  if (newest == nullptr) return std::nullopt;
  base::Result<manifest::Parsed> parsed = manifest::Parse(newest->meta.manifest);
  // An unreadable manifest on the newest point ends the search; falling back to an older point
  // could report a version that is no longer running.
  if (!parsed) return std::nullopt;
  return std::move(parsed->manifest);
}

// Fails when there is no port, when Submit fails, when the state is not done or when the detail
// does not decode. An empty list of entries is a success with no rows and no running manifest.
base::Result<HistoryRows> Rows(App& app, const base::Context& ctx, std::string_view name) {
  if (app.port == nullptr) return base::Fail(base::Error(kErrNoAdminPort));
  base::Result<api::DirectiveOutcome> outcome =
      app.port->Submit(ctx, {{}, std::string(kinds::kAppMembers.kind), std::string(name)});
  if (!outcome) return base::Fail(outcome.error());
  if (outcome->state != api::kStateDone) return base::Fail(base::Error(outcome->detail));
  base::Result<std::vector<SnapshotEntry>> entries =
      base::DecodeJson<std::vector<SnapshotEntry>>(outcome->detail);
  if (!entries) {
    return base::Fail(base::Wrapf(entries.error(), "the machine's answer did not parse"));
  }
  HistoryRows result;
  result.running = RunningManifest(*entries);
  const std::string running_version = result.running ? result.running->version : "";
  const std::optional<SnapshotEntry> offered = manifest::Unhealthy(*entries);
  const tz::Location zone = Zone(app.files, app.zone_path);
  const base::Time now = app.now();
  for (const manifest::HistoryRow& h : manifest::History(*entries, zone)) {
    RowView row;
    row.point = h.point.member;
    row.when = WhenWords(h.at, now, zone);
    row.what = h.what;
    row.caption = h.caption;
    row.note = manifest::Note(h.point.meta.consistency);
    // Without a time in the member's name the row is kept and its back text stays empty.
    if (std::optional<base::Time> at = manifest::SnapshotMemberTime(h.point.member)) {
      row.back = MomentWords(*at, zone);
    }
    row.version = versionOf(h.point.meta.manifest);
    // Both versions must be known before a move is claimed: 1.0 against a running 2.0 is true,
    // while an empty version on either side is false.
    row.moves_code =
        !row.version.empty() && !running_version.empty() && row.version != running_version;
    row.offer = offered && offered->member == h.point.member;
    result.rows.push_back(std::move(row));
  }
  return result;
}

// A failed read becomes text in view.error, so the card can still be drawn and still shows the
// state of an undo. Calling this has a side effect: it drops the record of a successful restore.
HistoryView History(App& app, const base::Context& ctx, std::string_view name) {
  HistoryView view;
  view.app = std::string(name);
  view.title = AppTitle(app, name);
  if (base::Result<HistoryRows> rows = Rows(app, ctx, name); !rows) {
    view.error = rows.error().message();
  } else {
    view.rows = std::move(rows->rows);
    if (rows->running) {
      view.version = rows->running->version;
      if (rows->running->installed_size > 0) view.on_disk = Gb(rows->running->installed_size);
    }
    for (const RowView& r : view.rows) {
      if (r.offer) view.banner = r;
    }
  }
  {
    // Taken after Rows returns, so waiting on the port does not block the undo task or other
    // requests that need app.mu.
    std::lock_guard lock(app.mu);
    if (auto it = app.restores.find(view.app); it != app.restores.end()) {
      const RestoreOp& op = it->second;
      view.op = RestoreOpView{!op.done, op.failed, op.what, op.detail,
                              tz::FormatClock(Zone(app.files, app.zone_path).At(op.started))};
      // view.op already holds copies, so erasing the entry that op refers to is fine as the last
      // use. A failed record stays until a new undo of the app replaces it.
      if (op.done && !op.failed) app.restores.erase(it);
    }
  }
  // The page polls only while the undo runs; a finished one, failed or not, stops it.
  view.refresh = view.op && view.op->running;
  return view;
}

PageData HistoryData(const HistoryView& view) {
  mustache::data d;
  d.set("App", view.app);
  setText(d, "Title", view.title);
  setText(d, "Version", view.version);
  setText(d, "OnDisk", view.on_disk);
  setText(d, "Error", view.error);
  d.set("Refresh", view.refresh);
  // An unreadable history also has no rows, so the error is tested too, or the card would call it
  // empty.
  d.set("Empty", view.error.empty() && view.rows.empty());
  d.set("HasRows", !view.rows.empty());
  mustache::data rows(mustache::data::type::list);
  for (const RowView& r : view.rows) rows.push_back(rowData(r));
  d.set("Rows", rows);
  if (view.banner) d.set("Banner", rowData(*view.banner));
  if (view.op) {
    mustache::data op;
    op.set("Running", view.op->running);
    op.set("Failed", view.op->failed);
    setText(op, "What", view.op->what);
    setText(op, "Detail", view.op->detail);
    setText(op, "Since", view.op->since);
    d.set("Op", op);
  }
  return d;
}

// The rest must be one non-empty segment: "/apps/files/x" leaves "files/x", whose slash makes the
// answer "".
std::string AppOfPath(std::string_view path) {
  constexpr std::string_view kPrefix = "/apps/";
  if (!path.starts_with(kPrefix)) return "";
  std::string_view rest = path.substr(kPrefix.size());
  if (rest.empty() || rest.find('/') != rest.npos) return "";
  return std::string(rest);
}

http::Response ShowApp(App& app, http::Request& request, const Registry& registry,
                       const Device& device, std::string_view name) {
  // One 30 s limit covers both the history and the storage reading below, so a slow first call
  // leaves less time for the second.
  auto [ctx, cancel] = base::WithTimeout(request.context, kinds::kAppMembers.wait);
  const HomeView view = BuildHomeView(app, request, registry, device);
  const AppView* found = view.Find(name);
  if (found == nullptr) {
    cancel();
    return NotFoundAnswer();
  }
  AppView card = *found;
  card.here = true;
  PageData data = ShellFor("apps");
  PageData shown = AppData(card);
  if (card.installed && name == kBrokerApp) {
    if (std::optional<BrokerAccess> access = ReadBrokerAccess(app)) {
      shown.set("Broker", BrokerData(*access));
    }
  }
  data.set("App", std::move(shown));
  data.set("History", HistoryData(History(app, ctx, name)));
  // Storage is read here only when the query asks for it; otherwise the key stays unset.
  if (request.Query().Has("storage")) {
    data.set("Storage", StorageData(Storage(app, ctx, name)));
  }
  cancel();
  return RenderPage(app, "app-page", std::move(data), "app page");
}

// The app is taken from the point's own name, not from a separate field, so the two cannot
// disagree. A name that does not parse is refused with 400 before the port is asked.
http::Response RequestUndo(App& app, http::Request& request) {
  (void)request.ParseForm();
  const std::string point = request.FormValue("point");
  const std::optional<manifest::SnapshotName> parsed = manifest::ParseSnapshotMember(point);
  if (!parsed) return PlainError("that is not a point this machine took", 400);
  if (request.FormValue("confirm") != "yes") return confirmUndo(app, request, parsed->app, point);
  bool start = false;
  {
    std::lock_guard lock(app.mu);
    auto it = app.restores.find(parsed->app);
    // The check and the insert share one lock, so of two confirmations posted together just one
    // starts a task. A finished record, such as a failed undo, does not block a new try.
    if (it == app.restores.end() || it->second.done) {
      RestoreOp op;
      op.started = app.now();
      op.what = request.FormValue("what");
      app.restores[parsed->app] = op;
      start = true;
    }
  }
  if (start) {
    // The name and point are copied because the request is gone when the task runs; app is held by
    // reference and must outlive its tasks.
    app.tasks.Go([&app, name = parsed->app, point] { runUndo(app, name, point); });
  }
  // A repeated confirmation gets the same redirect and finds the undo already running on the app's
  // page.
  return SeeOther(request, "/apps/" + parsed->app);
}

}  // namespace pelmor::dashboard
