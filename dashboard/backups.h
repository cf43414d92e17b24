// The backups the folder holds, one backup's apps, and restoring one app from a backup.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "dashboard/app.h"
#include "dashboard/page_set.h"
#include "shared/dashboard/records.h"

namespace pelmor::dashboard {

// Whether `id` can name a backup in a path or a form: 8 to 64 lower-case hex digits.
bool BackupID(std::string_view id);

struct BackupRowView {
  std::string id;  // empty for a failed night
  std::string when;
  std::string added;
  std::string error;
  bool earlier = false;
};

struct BackupOpView {
  std::string app, title, from, since, detail;
  bool running = false;
  bool failed = false;
};

struct BackupsCardView {
  std::vector<BackupRowView> rows;
  std::string error;
  std::vector<BackupOpView> ops;
  bool moving = false;
};

// The folder's backups, newest first, as the host lists them.
base::Result<std::vector<BackupListing>> Backups(const base::Context& ctx, App& app);

// The card: the restores from a backup, then (when none runs) the failed nights since the
// newest backup and the backups. A restore that succeeded is told once.
BackupsCardView BackupsCard(const base::Context& ctx, App& app);

// The model's `BackupsCard`.
void AddBackupsCard(PageData& data, const BackupsCardView& card);

// GET "/backup/" + id.
http::Response ShowBackup(App& app, http::Request& request, std::string_view id);

// POST "/backup/restore" (form fields backup, app, confirm, when).
http::Response RequestBackupRestore(App& app, http::Request& request);

}  // namespace pelmor::dashboard
