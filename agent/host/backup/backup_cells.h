// The backup's run-state shared between the observe loop, the directive tasks, the dashboard
// view and the backup store: made once at start and shared by every copy of the configuration.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "shared/dashboard/records.h"

namespace pelmor::host {

// A text that may hold nothing at all (as distinct from an empty text), replaced whole.
class textCell {
 public:
  std::optional<std::string> load() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  // The text, or "" when the cell holds nothing.
  std::string text() const { return load().value_or(std::string()); }
  void store(std::string value) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
  }
  void clear() {
    std::lock_guard lock(mu_);
    value_.reset();
  }
  // Stores `value` only when the cell holds nothing; false when it held something.
  bool storeIfEmpty(std::string value) {
    std::lock_guard lock(mu_);
    if (value_) return false;
    value_ = std::move(value);
    return true;
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> value_;
};

// The end record of the last run. Each end stores a new record; a stored one is never changed.
class endCell {
 public:
  std::shared_ptr<const dashboard::BackupEnd> load() const {
    std::lock_guard lock(mu_);
    return end_;
  }
  void store(dashboard::BackupEnd end) {
    auto next = std::make_shared<const dashboard::BackupEnd>(std::move(end));
    std::lock_guard lock(mu_);
    end_ = std::move(next);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const dashboard::BackupEnd> end_;
};

struct backupCells {
  textCell live;       // the live raw folder setting; always holds a text
  textCell docs;       // the install user's Documents folder, once known
  textCell candidate;  // the folder a backup-folder look is reading through the store
  std::atomic<bool> kick{false};
  endCell ended;
  // The backup store's password, part of every repository address handed to the guest.
  std::string store_secret;
};

// The cells for a live setting of `backup_dir`.
inline std::shared_ptr<backupCells> newBackupCells(const std::string& backup_dir,
                                                   std::string store_secret) {
  auto cells = std::make_shared<backupCells>();
  cells->live.store(backup_dir);
  cells->store_secret = std::move(store_secret);
  return cells;
}

}  // namespace pelmor::host
