// The control-channel client as the host agent holds it: the typed guest client behind the
// operation sets that the loop and the handlers ask the guest through.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/guestagent/client.h"
#include "agent/host/acts.h"
#include "agent/host/alert_store.h"
#include "agent/host/backup_guest.h"
#include "agent/host/catalog_push.h"
#include "agent/host/resources.h"
#include "agent/host/status.h"

namespace pelmor::host {

// Puts six operation interfaces over one owned client. Code that holds only a GuestReader can
// reach another set by dynamic_cast, as resources does for ResourcesReader, so dropping a base
// here can still compile and silently turn that feature off.
class GuestClient final : public GuestReader,
                          public StatusReader,
                          public AlertsGuest,
                          public CatalogGuest,
                          public ResourcesReader,
                          public BackupGuest {
 public:
  // Takes ownership. The pointer must not be null, because client() dereferences it without a
  // check.
  explicit GuestClient(std::unique_ptr<guestagent::Client> client);

  // For the calls no operation set names yet.
  guestagent::Client& client() { return *client_; }

  // A failure to get an answer travels as the error of the Result, so callers can tell it from an
  // answer that is false or empty.
  base::Result<guestagent::Cluster> Cluster(const base::Context& ctx,
                                            const std::string& resource) override;
  base::Result<bool> AppActive(const base::Context& ctx, const std::string& unit) override;
  base::Result<bool> AppHealth(const base::Context& ctx, const std::string& url) override;
  base::Result<std::string> AppHealthOf(const base::Context& ctx, const std::string& app) override;
  base::Result<std::string> MDNSPublished(const base::Context& ctx) override;
  base::Result<std::string> MDNSOther(const base::Context& ctx) override;
  base::Result<std::string> VIP(const base::Context& ctx, const std::string& dev) override;
  // Takes no context and returns a plain string: a caller can neither set a deadline nor learn of
  // an error.
  std::string Bundle() override;

  base::Status DashboardAlerts(const base::Context& ctx,
                               const std::vector<notify::Record>& records) override;
  // This and the other Supports queries return a bare bool without a context, so they have no way
  // to report an error apart from a no.
  bool SupportsDashboardAlerts() override;

  base::Status DashboardCatalog(const base::Context& ctx,
                                const dashboard::Catalog& catalog) override;
  bool SupportsDashboardCatalog() override;

  // On failure out may already hold part of an answer; resources resets it for that reason, and
  // other callers must not use it either.
  base::Status Resources(const base::Context& ctx, const std::map<std::string, std::string>& apps,
                         std::string_view data_dir, bool soak,
                         telemetry::NodeResources& out) override;

  // The backup verbs (guest_client_backup.cc).
  base::Result<bool> DataBackup(const base::Context& ctx, std::string_view repository,
                                std::string_view group,
                                const std::map<std::string, base::Bytes>& host) override;
  // Names neither repository nor group, so the caller cannot choose which backup it asks about.
  base::Result<guestagent::BackupState> DataBackupResult(const base::Context& ctx) override;
  base::Status DashboardBackup(const base::Context& ctx, const dashboard::Backup& backup) override;
  bool SupportsDashboardBackup() override;
  base::Result<std::vector<dashboard::BackupListing>> DataBackupList(
      const base::Context& ctx, std::string_view repository, std::string_view group) override;
  bool SupportsBackupList() override;
  base::Result<std::string> DataBackupRestore(const base::Context& ctx, std::string_view repository,
                                              std::string_view snapshot,
                                              std::string_view app) override;
  bool SupportsBackupRestore() override;
  // Only a flag is passed here, no key, whereas DataBackupAdopt carries the password itself.
  base::Status DataBackupKey(const base::Context& ctx, bool saved) override;
  base::Status DataBackupAdopt(const base::Context& ctx, std::string_view repository,
                               std::string_view password) override;
  bool SupportsBackupAdopt() override;

 private:
  // Sole ownership makes this class non-copyable. Code that needs to share it holds a shared_ptr
  // to the whole object, as osUpgrade does, and a reference from client() is valid only while that
  // object lives.
  std::unique_ptr<guestagent::Client> client_;
};

}  // namespace pelmor::host
