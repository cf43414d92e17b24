// An app's own page and its History: every update and change the system noticed, newest first,
// each with the rollback point behind it that an undo takes the app back to.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "dashboard/app.h"
#include "dashboard/page_set.h"
#include "dashboard/sessions.h"
#include "shared/manifest/manifest.h"
#include "shared/manifest/snapshot.h"

namespace pelmor::dashboard {

struct RowView {
  std::string point;  // posted back to undo
  std::string when;
  std::string what;
  std::string note;
  std::string back;     // the point's own time
  std::string version;  // of the manifest in force at the point
  bool moves_code = false;
  std::string caption;
  bool offer = false;  // the banner offers this point

  // What an undo of this row posts as its words: the row's, else its warning.
  const std::string& Posted() const { return what.empty() ? caption : what; }
};

struct RestoreOpView {
  bool running = false;
  bool failed = false;
  std::string what;
  std::string detail;
  std::string since;
};

struct HistoryView {
  std::string app;
  std::string title;
  std::string version;
  std::string on_disk;
  std::vector<RowView> rows;
  std::optional<RowView> banner;
  std::optional<RestoreOpView> op;
  bool refresh = false;
  std::string error;
};

struct HistoryRows {
  std::vector<RowView> rows;
  std::optional<manifest::Manifest> running;
};

// The manifest of the newest point whose name parses (the first of equal times).
std::optional<manifest::Manifest> RunningManifest(const std::vector<manifest::SnapshotEntry>& e);

// The app's history from one app-members directive under `ctx`.
base::Result<HistoryRows> Rows(App& app, const base::Context& ctx, std::string_view name);

// The History card; a successful restore is told once and then forgotten.
HistoryView History(App& app, const base::Context& ctx, std::string_view name);
PageData HistoryData(const HistoryView& view);

// The app's name in "/apps/<name>", or "" for any other path.
std::string AppOfPath(std::string_view path);

// GET "/apps/<name>".
http::Response ShowApp(App& app, http::Request& request, const Registry& registry,
                       const Device& device, std::string_view name);

// POST "/undo" (point, what, confirm): the confirmation, then the undo in a background task.
http::Response RequestUndo(App& app, http::Request& request);

}  // namespace pelmor::dashboard
