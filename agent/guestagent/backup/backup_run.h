// The nightly backup run: the newest frozen copy of every app's data and of every app's files
// area, bound read-only into one layout under /run/pelmor/backup beside a small staging tree of
// records, backed up by restic into the REST store the host serves. Apps are never stopped or
// snapshotted for it.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agent/guestagent/client/records_backup.h"
#include "agent/guestagent/core/executor.h"
#include "base/context.h"
#include "base/log.h"

namespace pelmor::guestagent::internal {

inline constexpr char kBackupDir[] = "/run/pelmor/backup";
inline constexpr char kBackupData[] = "/run/pelmor/backup/data";
inline constexpr char kBackupFiles[] = "/run/pelmor/backup/files";
inline constexpr char kBackupStaging[] = "/run/pelmor/backup/pelmor";
inline constexpr char kBackupMembers[] = "/run/pelmor/backup/pelmor/members";

// The data volume's own records that go into every data night, in this order.
inline constexpr const char* kVolumeFacts[] = {"/var/lib/pelmor/.vip-address",
                                               "/var/lib/pelmor/.apps", "/var/lib/pelmor/tls",
                                               "/var/lib/pelmor/dashboard/account.json"};

// App to the path of the copy chosen for it.
using Selection = std::map<std::string, std::string>;

// The newest ring member of each installed app, then the newest kept data copy of each app that
// is installed no more. A ring that cannot be listed fails.
base::Result<Selection> installedNewestMembers(const base::Context& ctx, Executor& executor,
                                               const base::Logf& log);
base::Result<Selection> newestMembers(const base::Context& ctx, Executor& executor,
                                      const base::Logf& log);
// The newest hourly version of each app's files area (the first of equal times), then the
// newest kept files copy of each app that is installed no more.
Selection newestFileVersions(const base::Context& ctx, Executor& executor);

// What restic's last JSON summary line says; empty and zero without one.
struct BackupSummary {
  std::string snapshot;
  int64_t files = 0;
  int64_t added = 0;
};
BackupSummary backupSummary(std::string_view output);

// Marks the kept uninstall copies among `selected` as backed up.
void markKept(Executor& executor, const RunCheckedFunc& run, const Selection& selected,
              const base::Logf& log);

// The whole run. It never fails as such: every failure is in the report.
BackupReport runBackup(const base::Context& ctx, Executor& executor, const std::string& repository,
                       const std::string& group,
                       const std::map<std::string, base::Bytes>& host_facts, const base::Logf& log);

}  // namespace pelmor::guestagent::internal
