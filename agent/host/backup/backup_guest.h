// The guest's backup operations as the host's backup code asks for them; the control-channel
// client offers them, tests hand in fakes.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agent/guestagent/client/records_backup.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "shared/dashboard/records.h"

namespace pelmor::host {

// The nightly run: start one, collect its report.
class backupRunner {
 public:
  virtual ~backupRunner() = default;
  // False when the guest already had a run going or a report waiting and started nothing.
  virtual base::Result<bool> DataBackup(const base::Context& ctx, std::string_view repository,
                                        std::string_view group,
                                        const std::map<std::string, base::Bytes>& host) = 0;
  virtual base::Result<guestagent::BackupState> DataBackupResult(const base::Context& ctx) = 0;
};

// The dashboard's backup card.
class backupViewGuest {
 public:
  virtual ~backupViewGuest() = default;
  virtual base::Status DashboardBackup(const base::Context& ctx,
                                       const dashboard::Backup& backup) = 0;
  virtual bool SupportsDashboardBackup() = 0;
};

// Reading a repository's list of backups.
class backupLister {
 public:
  virtual ~backupLister() = default;
  virtual base::Result<std::vector<dashboard::BackupListing>> DataBackupList(
      const base::Context& ctx, std::string_view repository, std::string_view group) = 0;
  virtual bool SupportsBackupList() = 0;
};

// Restoring one app's night into its snapshot ring.
class backupRestorer {
 public:
  virtual ~backupRestorer() = default;
  // The name of the ring member the night's copy became.
  virtual base::Result<std::string> DataBackupRestore(const base::Context& ctx,
                                                      std::string_view repository,
                                                      std::string_view snapshot,
                                                      std::string_view app) = 0;
  virtual bool SupportsBackupRestore() = 0;
};

// The household key: marking it written down, and adopting an earlier install's repository.
class backupKeeper {
 public:
  virtual ~backupKeeper() = default;
  virtual base::Status DataBackupKey(const base::Context& ctx, bool saved) = 0;
  virtual base::Status DataBackupAdopt(const base::Context& ctx, std::string_view repository,
                                       std::string_view password) = 0;
  virtual bool SupportsBackupAdopt() = 0;
};

// Every backup operation of the guest at once.
class BackupGuest : public backupRunner,
                    public backupViewGuest,
                    public backupLister,
                    public backupRestorer,
                    public backupKeeper {};

}  // namespace pelmor::host
