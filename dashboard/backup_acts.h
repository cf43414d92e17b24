// The backup's acts: the settings, "back up now", and the change of folder with its check.
#pragma once

#include <string_view>

#include "base/http/request.h"
#include "base/http/response.h"
#include "dashboard/app.h"

namespace pelmor::dashboard {

// The host lists a folder for up to 2 minutes and adopts another install's backups within 10:
// an adoption and a confirmed move wait this long, so that the page records the host's answer
// instead of a deadline of our own.
inline constexpr base::Duration kBackupAdoptWait = std::chrono::minutes(12);

// POST "/backup/" + word.
http::Response RequestBackup(App& app, http::Request& request, std::string_view word);

// GET "/backup/folder" checks the folder; POST "/backup/folder" confirms the move.
http::Response RequestBackupFolder(App& app, http::Request& request);

}  // namespace pelmor::dashboard
