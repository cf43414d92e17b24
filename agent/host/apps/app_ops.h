// The operation sets through which the app roads reach the guest agent. The control-channel
// client implements them all; a road finds the set it needs on the held client with a
// dynamic_cast, and a client without it counts as a guest that does not offer the verbs.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agent/guestagent/client/records_app.h"
#include "agent/guestagent/client/records_cluster.h"
#include "agent/guestagent/client/records_data.h"
#include "agent/host/core/acts.h"
#include "agent/host/machine/guest_disks.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "shared/dashboard/records.h"
#include "shared/manifest/snapshot.h"

namespace pelmor::host {

// One app's installed manifest text, empty when it is not installed (verb app.installed).
class installedReader {
 public:
  virtual ~installedReader() = default;
  virtual base::Result<std::string> AppInstalled(const base::Context& ctx,
                                                 std::string_view name) = 0;
};

// The apps installed on the data volume (verb app.list).
class volumeReader : public virtual installedReader {
 public:
  virtual bool SupportsAppList() = 0;
  virtual base::Result<std::vector<std::string>> AppList(const base::Context& ctx) = 0;
};

// Removal of an image from the guest's store; true when the guest kept it.
class imageRemover : public virtual volumeReader {
 public:
  virtual bool SupportsImageRemove() = 0;
  virtual base::Result<bool> RemoveImage(const base::Context& ctx, std::string_view ref) = 0;
};

// Ring members of an app's data area: the clock pass's hourly members and the app roads'
// titled ones.
class memberTaker {
 public:
  virtual ~memberTaker() = default;
  virtual base::Result<std::string> AppInstalled(const base::Context& ctx,
                                                 std::string_view app) = 0;
  virtual base::Result<std::vector<manifest::SnapshotEntry>> Members(const base::Context& ctx,
                                                                     std::string_view app) = 0;
  virtual base::Result<guestagent::QuiescedResult> QuiescedSnapshot(const base::Context& ctx,
                                                                    std::string_view app,
                                                                    std::string_view data_dir,
                                                                    std::string_view dest,
                                                                    std::string_view sidecar) = 0;
  virtual base::Status Snapshot(const base::Context& ctx, std::string_view data_dir,
                                std::string_view dest, std::string_view sidecar) = 0;
  virtual bool SupportsMembers() const = 0;
  virtual bool SupportsQuiescedSnapshot() const = 0;
  virtual bool SupportsSnapshotMember() const = 0;
};

// Every app verb the install, undo and restore roads use.
class appInstaller : public memberTaker, public virtual imageRemover, public stateGrower {
 public:
  using memberTaker::AppInstalled;
  virtual bool SupportsAppInstalled() = 0;
  virtual bool SupportsAppConverge() = 0;
  virtual bool SupportsAppPulling() = 0;
  virtual bool SupportsImageEnsure() = 0;
  virtual bool SupportsRestoreSweep() = 0;
  virtual bool SupportsStorageFree() = 0;
  virtual bool SupportsStorageGrow() = 0;

  virtual base::Status AppRender(const base::Context& ctx,
                                 const std::map<std::string, std::string>& files,
                                 const std::vector<std::string>& stale) = 0;
  virtual base::Status AppPulling(const base::Context& ctx, std::string_view app, int64_t size,
                                  int64_t installed_size) = 0;
  virtual base::Status AppPulled(const base::Context& ctx, std::string_view app) = 0;
  virtual base::Status AppWarm(const base::Context& ctx, std::string_view unit,
                               std::string_view ref) = 0;
  virtual base::Status EnsureImage(const base::Context& ctx, std::string_view ref) = 0;
  virtual base::Result<guestagent::QuorumState> Status(const base::Context& ctx,
                                                       std::string_view resource) = 0;
  virtual base::Result<bool> ReactorActive(const base::Context& ctx) = 0;
  virtual base::Status AppStop(const base::Context& ctx, std::string_view unit) = 0;
  virtual base::Status AppStage(const base::Context& ctx, std::string_view name,
                                std::string_view data_dir, const std::vector<std::string>& subdirs,
                                std::string_view manifest, std::string_view rollback) = 0;
  // The apps the guest could not prepare and did not start.
  virtual base::Result<std::vector<std::string>> AppConverge(const base::Context& ctx,
                                                             std::string_view live) = 0;
  virtual base::Result<std::string> AppHealthOf(const base::Context& ctx,
                                                const std::string& app) = 0;
  virtual base::Status AppCommit(const base::Context& ctx, std::string_view name) = 0;
  virtual base::Status AppDiscard(const base::Context& ctx, std::string_view name) = 0;
  virtual base::Result<std::vector<guestagent::PendingInstall>> AppPending(
      const base::Context& ctx) = 0;
  virtual base::Status AppProvision(const base::Context& ctx, std::string_view name,
                                    std::string_view data_dir,
                                    const std::vector<std::string>& subdirs,
                                    std::string_view manifest) = 0;
  virtual base::Status Restore(const base::Context& ctx, std::string_view data_dir,
                               std::string_view path, const std::vector<std::string>& sweep) = 0;
  virtual base::Status RestoreWithoutSweep(const base::Context& ctx, std::string_view data_dir,
                                           std::string_view path) = 0;
  // Whether Home Assistant was told to look again at what the node offers.
  virtual base::Result<bool> HassNudge(const base::Context& ctx) = 0;
};

// Uninstall of one app and the return of its kept files.
class appUninstaller {
 public:
  virtual ~appUninstaller() = default;
  virtual bool SupportsAppUninstall() = 0;
  virtual base::Status AppUninstall(const base::Context& ctx, std::string_view app, bool keep,
                                    base::Time at) = 0;
  virtual base::Status AppReinstate(const base::Context& ctx, std::string_view app,
                                    std::string_view member) = 0;
};

// Emptying of an app's cache tier.
class cacheEmptier {
 public:
  virtual ~cacheEmptier() = default;
  virtual bool SupportsEmptyCache() = 0;
  virtual base::Status EmptyCache(const base::Context& ctx, std::string_view app) = 0;
};

// An app's space use per tier.
class usageReader {
 public:
  virtual ~usageReader() = default;
  virtual bool SupportsUsage() = 0;
  virtual base::Result<dashboard::AppUsage> Usage(const base::Context& ctx,
                                                  std::string_view app) = 0;
};

// The operation set `Ops` of the held client, or null.
template <typename Ops>
Ops* opsOf(const std::shared_ptr<GuestReader>& r) {
  return dynamic_cast<Ops*>(r.get());
}

}  // namespace pelmor::host
