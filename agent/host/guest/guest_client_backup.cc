/*
 * Hands the backup calls to the guest agent's client held in `client_` and returns its results and
 * errors as they come. Nothing is retried, cached or checked on the way, so the caller's context
 * governs the call. The support questions stand apart from the calls: no backup call here asks one
 * first, so a caller that needs the answer has to ask for itself. The key call is the exception to
 * plain forwarding, since it reduces its result to a status.
 */
#include "agent/host/guest/guest_client.h"

namespace pelmor::host {

base::Result<bool> GuestClient::DataBackup(const base::Context& ctx, std::string_view repository,
                                           std::string_view group,
                                           const std::map<std::string, base::Bytes>& host) {
  return client_->DataBackup(ctx, repository, group, host);
}

base::Result<guestagent::BackupState> GuestClient::DataBackupResult(const base::Context& ctx) {
  return client_->DataBackupResult(ctx);
}

base::Status GuestClient::DashboardBackup(const base::Context& ctx,
                                          const dashboard::Backup& backup) {
  return client_->DashboardBackup(ctx, backup);
}

// Looks up the capability by its verb name, on each call, so the answer can change when the client
// learns a new capability list.
bool GuestClient::SupportsDashboardBackup() { return client_->Supports("dashboard.backup"); }

base::Result<std::vector<dashboard::BackupListing>> GuestClient::DataBackupList(
    const base::Context& ctx, std::string_view repository, std::string_view group) {
  return client_->DataBackupList(ctx, repository, group);
}

bool GuestClient::SupportsBackupList() { return client_->SupportsBackupList(); }

base::Result<std::string> GuestClient::DataBackupRestore(const base::Context& ctx,
                                                         std::string_view repository,
                                                         std::string_view snapshot,
                                                         std::string_view app) {
  return client_->DataBackupRestore(ctx, repository, snapshot, app);
}

bool GuestClient::SupportsBackupRestore() { return client_->SupportsBackupRestore(); }

// The key in the client's answer is dropped here: success becomes an empty status and a failure
// keeps the client's error, so callers learn whether the call worked but never see the key.
base::Status GuestClient::DataBackupKey(const base::Context& ctx, bool saved) {
  base::Result<guestagent::BackupKey> key = client_->DataBackupKey(ctx, saved);
  if (!key) return base::Fail(key.error());
  return {};
}

base::Status GuestClient::DataBackupAdopt(const base::Context& ctx, std::string_view repository,
                                          std::string_view password) {
  return client_->DataBackupAdopt(ctx, repository, password);
}

bool GuestClient::SupportsBackupAdopt() { return client_->SupportsBackupAdopt(); }

}  // namespace pelmor::host
