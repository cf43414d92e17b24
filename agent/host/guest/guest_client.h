// The control-channel client as the host agent holds it: the typed guest client behind the
// operation sets that the loop and the handlers ask the guest through.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/guestagent/client/client.h"
#include "agent/host/core/acts.h"
#include "agent/host/alerts/alert_store.h"
#include "agent/host/apps/app_ops.h"
#include "agent/host/backup/backup_guest.h"
#include "agent/host/apps/catalog_push.h"
#include "agent/host/guest/resources.h"
#include "agent/host/core/status_reader.h"

namespace pelmor::host {

// One object stands behind ten interfaces, so each part of the host can hold just the interface it
// needs while all share one client. Where several bases declare the same method, a single override
// here serves them all. A new operation needs its declaration in an interface, an override here
// and a forwarding body in the source file for its group.
class GuestClient final : public GuestReader,
                          public StatusReader,
                          public AlertsGuest,
                          public CatalogGuest,
                          public ResourcesReader,
                          public BackupGuest,
                          public appInstaller,
                          public appUninstaller,
                          public cacheEmptier,
                          public usageReader {
 public:
  // The client is owned through a unique_ptr, which makes this class impossible to copy; share it
  // by reference or pointer.
  explicit GuestClient(std::unique_ptr<guestagent::Client> client);

  // For the calls no operation set names yet.
  guestagent::Client& client() { return *client_; }
  // The same client as client() returns, but reachable through a base class. The pointer stays
  // owned by this object and must not be deleted or kept beyond its lifetime.
  guestagent::Client* channel() override { return client_.get(); }

  // The methods Cluster, Status and Resources share their names with types or namespaces used
  // nearby, so return types in this class stay qualified, as in guestagent::Cluster and
  // base::Status.
  base::Result<guestagent::Cluster> Cluster(const base::Context& ctx,
                                            const std::string& resource) override;
  // A false value is an answer from the guest, while a failed call is the error side of the
  // result. Test the result itself first: reading only the value would mix up an inactive app with
  // an unanswered question.
  base::Result<bool> AppActive(const base::Context& ctx, const std::string& unit) override;
  base::Result<bool> AppHealth(const base::Context& ctx, const std::string& url) override;
  base::Result<std::string> AppHealthOf(const base::Context& ctx, const std::string& app) override;
  base::Result<std::string> MDNSPublished(const base::Context& ctx) override;
  base::Result<std::string> MDNSOther(const base::Context& ctx) override;
  base::Result<std::string> VIP(const base::Context& ctx, const std::string& dev) override;
  // Takes no context and returns a plain string, so a caller can neither cancel it nor learn of a
  // failure.
  std::string Bundle() override;

  base::Status DashboardAlerts(const base::Context& ctx,
                               const std::vector<notify::Record>& records) override;
  // The Supports methods return a plain bool without a context, so they cannot report an error.
  bool SupportsDashboardAlerts() override;

  base::Status DashboardCatalog(const base::Context& ctx,
                                const dashboard::Catalog& catalog) override;
  bool SupportsDashboardCatalog() override;

  base::Status Resources(const base::Context& ctx, const std::map<std::string, std::string>& apps,
                         std::string_view data_dir, bool soak,
                         telemetry::NodeResources& out) override;

  // The backup verbs (guest_client_backup.cc).
  base::Result<bool> DataBackup(const base::Context& ctx, std::string_view repository,
                                std::string_view group,
                                const std::map<std::string, base::Bytes>& host) override;
  // Has no argument that names a particular run, so the caller has to link the state to the backup
  // it asked for.
  base::Result<guestagent::BackupState> DataBackupResult(const base::Context& ctx) override;
  base::Status DashboardBackup(const base::Context& ctx, const dashboard::Backup& backup) override;
  bool SupportsDashboardBackup() override;
  base::Result<std::vector<dashboard::BackupListing>> DataBackupList(
      const base::Context& ctx, std::string_view repository, std::string_view group) override;
  bool SupportsBackupList() override;
  // The three names after the context have the same type, so swapping repository, snapshot and app
  // would still compile.
  base::Result<std::string> DataBackupRestore(const base::Context& ctx, std::string_view repository,
                                              std::string_view snapshot,
                                              std::string_view app) override;
  bool SupportsBackupRestore() override;
  base::Status DataBackupKey(const base::Context& ctx, bool saved) override;
  base::Status DataBackupAdopt(const base::Context& ctx, std::string_view repository,
                               std::string_view password) override;
  bool SupportsBackupAdopt() override;

  // The app roads' operations (guest_client_apps.cc).
  base::Result<std::string> AppInstalled(const base::Context& ctx, std::string_view name) override;
  bool SupportsAppList() override;
  base::Result<std::vector<std::string>> AppList(const base::Context& ctx) override;
  bool SupportsImageRemove() override;
  base::Result<bool> RemoveImage(const base::Context& ctx, std::string_view ref) override;
  // These three are const, unlike the other Supports methods. An override has to match its base in
  // constness, so the qualifier can change only together with the interface.
  bool SupportsMembers() const override;
  bool SupportsSnapshotMember() const override;
  bool SupportsQuiescedSnapshot() const override;
  // Four string views in a row: the compiler will not notice a mixed-up order of app, data folder,
  // destination and sidecar.
  base::Result<guestagent::QuiescedResult> QuiescedSnapshot(const base::Context& ctx,
                                                            std::string_view app,
                                                            std::string_view data_dir,
                                                            std::string_view dest,
                                                            std::string_view sidecar) override;
  base::Result<std::vector<manifest::SnapshotEntry>> Members(const base::Context& ctx,
                                                             std::string_view app) override;
  base::Status Snapshot(const base::Context& ctx, std::string_view data_dir, std::string_view path,
                        std::string_view sidecar) override;
  // Room is a type inherited from a base. Its short name works inside the class, while the
  // definition has to spell out stateGrower::Room, because a leading return type is looked up
  // before the class scope is entered.
  base::Result<Room> StorageFree(const base::Context& ctx) override;
  base::Status StorageGrow(const base::Context& ctx, int64_t size) override;
  bool SupportsAppInstalled() override;
  bool SupportsAppConverge() override;
  bool SupportsAppPulling() override;
  bool SupportsImageEnsure() override;
  bool SupportsRestoreSweep() override;
  bool SupportsStorageFree() override;
  bool SupportsStorageGrow() override;
  // Both containers are taken by const reference, so the caller keeps them and can send the same
  // set again.
  base::Status AppRender(const base::Context& ctx, const std::map<std::string, std::string>& files,
                         const std::vector<std::string>& stale) override;
  // Two sizes of the same type stand side by side, so keep the order: size first, then installed
  // size.
  base::Status AppPulling(const base::Context& ctx, std::string_view app, int64_t size,
                          int64_t installed_size) override;
  base::Status AppPulled(const base::Context& ctx, std::string_view app) override;
  base::Status AppWarm(const base::Context& ctx, std::string_view unit,
                       std::string_view ref) override;
  base::Status EnsureImage(const base::Context& ctx, std::string_view ref) override;
  base::Result<guestagent::QuorumState> Status(const base::Context& ctx,
                                               std::string_view resource) override;
  base::Result<bool> ReactorActive(const base::Context& ctx) override;
  base::Status AppStop(const base::Context& ctx, std::string_view unit) override;
  // Takes the arguments of AppProvision and a rollback at the end. Subdirs stands between the
  // string views, and the manifest comes before the rollback.
  base::Status AppStage(const base::Context& ctx, std::string_view name, std::string_view data_dir,
                        const std::vector<std::string>& subdirs, std::string_view manifest,
                        std::string_view rollback) override;
  base::Result<std::vector<std::string>> AppConverge(const base::Context& ctx,
                                                     std::string_view live) override;
  base::Status AppCommit(const base::Context& ctx, std::string_view name) override;
  base::Status AppDiscard(const base::Context& ctx, std::string_view name) override;
  // Covers no particular app: the answer is a list, and an empty one is a success, unlike an
  // error.
  base::Result<std::vector<guestagent::PendingInstall>> AppPending(
      const base::Context& ctx) override;
  base::Status AppProvision(const base::Context& ctx, std::string_view name,
                            std::string_view data_dir, const std::vector<std::string>& subdirs,
                            std::string_view manifest) override;
  base::Status Restore(const base::Context& ctx, std::string_view data_dir, std::string_view path,
                       const std::vector<std::string>& sweep) override;
  // A method of its own and not Restore with an empty list. SupportsRestoreSweep helps a caller
  // choose, since neither method falls back to the other.
  base::Status RestoreWithoutSweep(const base::Context& ctx, std::string_view data_dir,
                                   std::string_view path) override;
  base::Result<bool> HassNudge(const base::Context& ctx) override;
  bool SupportsAppUninstall() override;
  // The time is supplied by the caller and not read from the clock here, so the host can use the
  // same moment in its own records.
  base::Status AppUninstall(const base::Context& ctx, std::string_view app, bool keep,
                            base::Time at) override;
  base::Status AppReinstate(const base::Context& ctx, std::string_view app,
                            std::string_view member) override;
  bool SupportsEmptyCache() override;
  base::Status EmptyCache(const base::Context& ctx, std::string_view app) override;
  bool SupportsUsage() override;
  base::Result<dashboard::AppUsage> Usage(const base::Context& ctx, std::string_view app) override;

 private:
  // Sole owner of the client, which is destroyed with this object; pointers and references handed
  // out above end with it.
  std::unique_ptr<guestagent::Client> client_;
};

}  // namespace pelmor::host
