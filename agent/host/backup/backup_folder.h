// Which folder the nightly backup goes into: the raw setting (which may name the install user's
// Documents folder symbolically), how it resolves, which folders are acceptable, and the two
// folder getters of the backup store.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/host/core/config.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace pelmor::platform {
class AccountInfo;
}

namespace pelmor::host {

// The symbolic start of a setting inside the install user's Documents folder.
inline constexpr std::string_view kDocumentsMark = "%DOCUMENTS%";

// The live raw setting: the live cell when there is one, else BACKUP_DIR as read at start.
std::string rawBackupSetting(const Config& cfg);
// A setting beginning with "%DOCUMENTS%" under the known Documents folder (no separator added
// or removed); every other setting, and one whose Documents folder is unknown, unchanged.
std::string resolveBackupDir(const Config& cfg, std::string_view raw);
// The resolved folder in use; empty when the backup is off.
std::string backupFolder(const Config& cfg);
// The folder a backup-folder look is reading; empty when none.
std::string backupCandidateDir(const Config& cfg);

// A regular file "config" and a folder "keys".
bool isResticRepository(const std::string& folder);
// Whether `folder` may become the backup folder; the error's text is the household's sentence.
base::Status checkBackupFolder(const std::string& folder);
// Creates a probe file ".pelmor-check-<random>" in `folder` and deletes it again.
base::Status probeWrite(const std::string& folder);

// Follows the install user's Documents folder through `reader`; a changed one is remembered in
// the backup record and logged.
void refreshDocuments(const Config& cfg, platform::AccountInfo& reader, const base::Logf& logf);

// The repository address the guest is handed (with the store's password in it: never logged).
std::string backupRepositoryURL(const Config& cfg, bool candidate);
// The host's address on the private link; empty when unknown.
std::string privateLinkAddress(const Config& cfg);

// The sum of the sizes of everything under `folder` that is not a folder, all levels, following
// no links. Unreadable entries are skipped. An error only when `ctx` ended before the walk did.
base::Result<int64_t> folderSize(const base::Context& ctx, const std::string& folder);

}  // namespace pelmor::host
