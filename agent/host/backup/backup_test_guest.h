// For the backup tests: a guest in the same process whose backup verbs answer from fields the
// test sets and record what they were asked.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/host/backup/backup_guest.h"
#include "agent/host/core/acts.h"

namespace pelmor::host {

class FakeBackupGuest : public GuestReader, public BackupGuest {
 public:
  struct Call {
    std::string verb;
    std::string repository;
    std::string arg;  // the group, the snapshot or the password
    std::string app;
  };

  base::Result<bool> DataBackup(const base::Context&, std::string_view repository,
                                std::string_view group,
                                const std::map<std::string, base::Bytes>& host) override {
    std::lock_guard lock(mu);
    calls.push_back({"data.backup", std::string(repository), std::string(group), {}});
    last_host = host;
    if (start_error) return base::Fail(base::Error(*start_error));
    return started;
  }
  base::Result<guestagent::BackupState> DataBackupResult(const base::Context&) override {
    std::lock_guard lock(mu);
    calls.push_back({"data.backup.result", {}, {}, {}});
    if (result_error) return base::Fail(base::Error(*result_error));
    guestagent::BackupState s = state;
    state.report.reset();  // handed out once
    return s;
  }
  base::Status DashboardBackup(const base::Context&, const dashboard::Backup& b) override {
    std::lock_guard lock(mu);
    calls.push_back({"dashboard.backup", {}, {}, {}});
    if (view_error) return base::Fail(base::Error(*view_error));
    cards.push_back(b);
    return {};
  }
  bool SupportsDashboardBackup() override { return true; }
  base::Result<std::vector<dashboard::BackupListing>> DataBackupList(
      const base::Context&, std::string_view repository, std::string_view group) override {
    if (on_list) on_list();
    std::lock_guard lock(mu);
    calls.push_back({"data.backup.list", std::string(repository), std::string(group), {}});
    if (list_error) return base::Fail(base::Error(*list_error));
    return listings;
  }
  bool SupportsBackupList() override { return supports; }
  base::Result<std::string> DataBackupRestore(const base::Context&, std::string_view repository,
                                              std::string_view snapshot,
                                              std::string_view app) override {
    std::lock_guard lock(mu);
    calls.push_back(
        {"data.backup.restore", std::string(repository), std::string(snapshot), std::string(app)});
    if (restore_error) return base::Fail(base::Error(*restore_error));
    return member;
  }
  bool SupportsBackupRestore() override { return supports; }
  base::Status DataBackupKey(const base::Context&, bool) override {
    std::lock_guard lock(mu);
    calls.push_back({"data.backup.key", {}, {}, {}});
    return {};
  }
  base::Status DataBackupAdopt(const base::Context&, std::string_view repository,
                               std::string_view password) override {
    if (on_adopt) on_adopt();
    std::lock_guard lock(mu);
    calls.push_back({"data.backup.adopt", std::string(repository), std::string(password), {}});
    if (adopt_error) return base::Fail(base::Error(*adopt_error));
    return {};
  }
  bool SupportsBackupAdopt() override { return supports; }

  std::vector<std::string> Verbs() {
    std::lock_guard lock(mu);
    std::vector<std::string> v;
    for (const Call& c : calls) v.push_back(c.verb);
    return v;
  }

  // Run at the start of the call, outside the lock.
  std::function<void()> on_list, on_adopt;
  std::mutex mu;
  std::vector<Call> calls;
  std::map<std::string, base::Bytes> last_host;
  std::vector<dashboard::Backup> cards;
  bool started = true;
  bool supports = true;
  guestagent::BackupState state;
  std::vector<dashboard::BackupListing> listings;
  std::string member = "backup-2026-12-20";
  std::optional<std::string> start_error, result_error, view_error, list_error, restore_error,
      adopt_error;
};

}  // namespace pelmor::host
