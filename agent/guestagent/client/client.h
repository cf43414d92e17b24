// The host's typed view of the guest agent: one method per control verb over one Conn, the
// "hello" handshake, and the capability gates that tell which verbs the running guest serves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/guestagent/client/records_app.h"
#include "agent/guestagent/client/records_backup.h"
#include "agent/guestagent/client/records_cluster.h"
#include "agent/guestagent/client/records_data.h"
#include "agent/guestagent/client/records_hello.h"
#include "agent/guestagent/client/records_integrations.h"
#include "agent/guestagent/client/records_net.h"
#include "agent/guestagent/client/records_push.h"
#include "agent/guestagent/client/records_storage.h"
#include "agent/guestagent/client/records_system.h"
#include "agent/guestfirmware/conn.h"
#include "agent/guestfirmware/stream.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "shared/dashboard/records.h"
#include "shared/manifest/snapshot.h"
#include "shared/nodestorage/spec.h"
#include "shared/notify/alert.h"
#include "shared/telemetry/node_resources.h"

namespace pelmor::guestagent {

// The data of one bin.stage request; in base64 a full chunk stays well inside a frame.
inline constexpr size_t kBinChunkSize = 4 << 20;

// What the host hands a connected guest to bring it up: its storage, the installed apps' units
// and images, and the units its promoter starts (empty: nothing is started).
struct BringUpSpec {
  nodestorage::Spec storage;
  std::vector<std::string> promoter;
  std::map<std::string, std::string> app_units;   // file name to text
  std::map<std::string, std::string> app_images;  // image unit name to image reference
};

// Reads up to buffer.size() bytes of a program being pushed; 0 at its end.
using ProgramReader = std::function<base::Result<size_t>(std::span<char> buffer)>;

// Every method takes the caller's context, which alone bounds the call (a deadline that passes
// counts toward the channel's miss limit), and returns the Conn's error as it comes: the guest's
// text verbatim, a decoding error, the context's error or the channel down. No method checks its
// own gate; callers ask the gate first. Safe for concurrent calls once the handshake is done.
class Client {
 public:
  explicit Client(std::unique_ptr<guestfirmware::Stream> stream,
                  base::Clock& clock = base::RealClock());
  // Connects to the control channel's Unix socket (QEMU's character device); a dial that waits
  // (a full backlog) ends with `ctx`.
  static base::Result<std::unique_ptr<Client>> Dial(const base::Context& ctx,
                                                    std::string_view socket_path,
                                                    base::Clock& clock = base::RealClock());

  // "hello": one attempt, which on success replaces what the gates answer. Fails as
  // "guestagent: handshake: <cause>". Run it before the client is shared.
  base::Result<Hello> Handshake(const base::Context& ctx);
  // True for every verb until a handshake has succeeded; then only for the advertised verbs.
  bool Supports(std::string_view verb) const;
  const std::string& BootID() const { return boot_id_; }
  const std::string& Bundle() const { return bundle_; }
  void Close() { conn_.Close(); }

  // Gates.
  bool SupportsTimezone() const { return Supports("sys.timezone"); }
  bool SupportsDeadmanEpisode() const { return Supports("deadman.episode"); }
  bool SupportsStorageFree() const { return Supports("storage.free"); }
  bool SupportsStorageGrow() const { return Supports("storage.grow"); }
  bool SupportsUsage() const { return Supports("storage.usage"); }
  bool SupportsImageEnsure() const { return Supports("image.ensure"); }
  bool SupportsImageRemove() const { return Supports("image.remove"); }
  bool SupportsAppConverge() const { return Supports("app.converge"); }
  bool SupportsAppUninstall() const { return Supports("app.uninstall"); }
  bool SupportsAppInstalled() const { return Supports("app.installed"); }
  bool SupportsAppList() const { return Supports("app.list"); }
  bool SupportsAppPulling() const { return Supports("app.pulling"); }
  bool SupportsEmptyCache() const { return Supports("cache.empty"); }
  bool SupportsSnapshotMember() const { return Supports("data.member"); }
  bool SupportsQuiescedSnapshot() const { return Supports("data.member.quiesced"); }
  bool SupportsMembers() const { return Supports("data.members"); }
  bool SupportsRestoreSweep() const { return Supports("data.replace"); }
  bool SupportsBackupList() const { return Supports("data.backup.list"); }
  bool SupportsBackupRestore() const { return Supports("data.backup.restore"); }
  bool SupportsBackupAdopt() const { return Supports("data.backup.adopt"); }
  bool SupportsFilesTick() const { return Supports("files.tick"); }
  bool SupportsDashboardNesk() const { return Supports("dashboard.nesk"); }
  bool SupportsDashboardCatalog() const { return Supports("dashboard.catalog"); }
  bool SupportsDashboardAlerts() const { return Supports("dashboard.alerts"); }
  bool SupportsBinPush() const;

  // System, disk and certificates.
  base::Result<std::string> SystemPath(const base::Context& ctx);
  base::Result<guestagent::SystemState> SystemState(const base::Context& ctx);
  base::Status SetHostname(const base::Context& ctx, std::string_view name);
  base::Status SetTimezone(const base::Context& ctx, std::string_view zone);
  // Readings of the named apps (app name to unit); `out` holds what was decoded even on failure.
  base::Status Resources(const base::Context& ctx, const std::map<std::string, std::string>& apps,
                         std::string_view data_dir, bool soak, telemetry::NodeResources& out);
  base::Result<std::string> FsSync(const base::Context& ctx);
  base::Status PowerOff(const base::Context& ctx);
  base::Result<DeadmanEpisodeReply> DeadmanEpisode(const base::Context& ctx);
  base::Result<StorageFreeReply> StorageFree(const base::Context& ctx);
  base::Status StorageGrow(const base::Context& ctx, int64_t size);
  base::Status WriteCert(const base::Context& ctx, std::string_view cert, std::string_view key);
  base::Result<std::string> ReadCert(const base::Context& ctx);

  // Network.
  base::Status ConfigureNet(const base::Context& ctx, const NetConfig& config);
  base::Result<std::string> VIP(const base::Context& ctx, std::string_view dev);
  base::Status SetMDNSName(const base::Context& ctx, std::string_view name);
  base::Result<std::string> MDNSPublished(const base::Context& ctx);
  base::Result<std::string> MDNSOther(const base::Context& ctx);

  // Node storage, replication and the promoter.
  // Sends the specification unchanged once it passes Validate; a refused one fails with
  // Validate's error and sends nothing.
  base::Status NodeStorage(const base::Context& ctx, const nodestorage::Spec& spec);
  base::Status Adjust(const base::Context& ctx, const ProvisionRequest& request);
  // drbd.status read for its quorum state only.
  base::Result<QuorumState> Status(const base::Context& ctx, std::string_view resource);
  base::Result<guestagent::Cluster> Cluster(const base::Context& ctx, std::string_view resource);
  base::Status ChainStart(const base::Context& ctx);
  base::Status ReactorStart(const base::Context& ctx, std::string_view resource,
                            std::string_view snippet);
  base::Status ReactorPause(const base::Context& ctx, std::string_view snippet);
  base::Status ReactorResume(const base::Context& ctx, std::string_view snippet);
  base::Status ReactorEvict(const base::Context& ctx, bool keep_masked, bool unmask);
  base::Result<bool> ReactorActive(const base::Context& ctx);

  // Bring-up: storage, the apps' units re-rendered and their images warmed in name order, then
  // the node's units started, directly or by the promoter of a replicated resource. Stops at the
  // first failure, never retries and sets no time-out of its own.
  base::Status BringUp(const base::Context& ctx, const BringUpSpec& spec);
  // Asks the resource's quorum state at once and then every `interval` on the clock until
  // `ready` holds; a failed ask only counts as not ready, so this ends with success or with the
  // context's error.
  base::Status waitStatus(const base::Context& ctx, std::string_view resource,
                          base::Duration interval,
                          const std::function<bool(const QuorumState&)>& ready);
  // waitStatus until the resource is quorate.
  base::Status WaitQuorate(const base::Context& ctx, std::string_view resource,
                           base::Duration interval);

  // Apps and images.
  base::Status AppRender(const base::Context& ctx, const std::map<std::string, std::string>& files,
                         const std::vector<std::string>& stale);
  base::Status AppProvision(const base::Context& ctx, std::string_view name,
                            std::string_view data_dir, const std::vector<std::string>& subdirs,
                            std::string_view manifest);
  base::Status AppWarm(const base::Context& ctx, std::string_view unit, std::string_view ref);
  base::Status EnsureImage(const base::Context& ctx, std::string_view ref);
  // Whether the guest kept the image because a staged install still names it.
  base::Result<bool> RemoveImage(const base::Context& ctx, std::string_view ref);
  base::Status AppStage(const base::Context& ctx, std::string_view name, std::string_view data_dir,
                        const std::vector<std::string>& subdirs, std::string_view manifest,
                        std::string_view rollback);
  base::Status AppCommit(const base::Context& ctx, std::string_view name);
  base::Status AppDiscard(const base::Context& ctx, std::string_view name);
  base::Result<std::vector<PendingInstall>> AppPending(const base::Context& ctx);
  // The apps whose preparation failed and which were not started.
  base::Result<std::vector<std::string>> AppConverge(const base::Context& ctx,
                                                     std::string_view live);
  base::Status AppUninstall(const base::Context& ctx, std::string_view app, bool keep,
                            base::Time at);
  base::Status AppReinstate(const base::Context& ctx, std::string_view app,
                            std::string_view member);
  // The installed manifest's text, empty when the app is not installed.
  base::Result<std::string> AppInstalled(const base::Context& ctx, std::string_view name);
  base::Result<std::vector<std::string>> AppList(const base::Context& ctx);
  // The host starts apps through their target; this starts a single unit.
  base::Status AppStart(const base::Context& ctx, std::string_view unit);
  base::Status AppStop(const base::Context& ctx, std::string_view unit);
  base::Result<bool> AppActive(const base::Context& ctx, std::string_view unit);
  base::Result<bool> AppHealth(const base::Context& ctx, std::string_view url);
  // The app's health word ("healthy", "starting", "unhealthy").
  base::Result<std::string> AppHealthOf(const base::Context& ctx, std::string_view app);
  base::Status AppPulling(const base::Context& ctx, std::string_view app, int64_t size,
                          int64_t installed_size);
  base::Status AppPulled(const base::Context& ctx, std::string_view app);
  base::Status EmptyCache(const base::Context& ctx, std::string_view app);
  // The app's usage per tier, measured now.
  base::Result<dashboard::AppUsage> Usage(const base::Context& ctx, std::string_view app);

  // Snapshot ring, backups and app integrations.
  base::Status Snapshot(const base::Context& ctx, std::string_view data_dir, std::string_view dest,
                        std::string_view sidecar);
  base::Result<QuiescedResult> QuiescedSnapshot(const base::Context& ctx, std::string_view app,
                                                std::string_view data_dir, std::string_view dest,
                                                std::string_view sidecar);
  base::Result<std::vector<manifest::SnapshotEntry>> Members(const base::Context& ctx,
                                                             std::string_view app);
  base::Status Restore(const base::Context& ctx, std::string_view data_dir, std::string_view src,
                       const std::vector<std::string>& sweep);
  base::Status RestoreWithoutSweep(const base::Context& ctx, std::string_view data_dir,
                                   std::string_view src);
  // Whether a backup run was started.
  base::Result<bool> DataBackup(const base::Context& ctx, std::string_view repository,
                                std::string_view group,
                                const std::map<std::string, base::Bytes>& host);
  base::Result<BackupState> DataBackupResult(const base::Context& ctx);
  base::Result<BackupKey> DataBackupKey(const base::Context& ctx, bool saved);
  base::Result<std::vector<dashboard::BackupListing>> DataBackupList(const base::Context& ctx,
                                                                     std::string_view repository,
                                                                     std::string_view group);
  // The restored member's name.
  base::Result<std::string> DataBackupRestore(const base::Context& ctx, std::string_view repository,
                                              std::string_view snapshot, std::string_view app);
  base::Status DataBackupAdopt(const base::Context& ctx, std::string_view repository,
                               std::string_view password);
  base::Result<bool> FilesTick(const base::Context& ctx);
  base::Result<FilesTickState> FilesTickResult(const base::Context& ctx);
  // Home Assistant's configuration entries, read on its port.
  base::Result<std::vector<hass::Entry>> HassReadiness(const base::Context& ctx, int64_t port);
  base::Result<bool> HassDBCheck(const base::Context& ctx);
  base::Result<hass::DBCheckState> HassDBCheckResult(const base::Context& ctx);
  base::Status HassDBRestore(const base::Context& ctx, std::string_view member);
  base::Result<bool> HassNudge(const base::Context& ctx);
  // With a token, the broker first keeps it as its retained probe message.
  base::Result<mosquitto::Sample> MosquittoProbe(const base::Context& ctx, std::string_view token);

  // The dashboard's views, each replacing the guest's copy whole.
  base::Status DashboardHandoff(const base::Context& ctx, const dashboard::Handoff& handoff);
  base::Status DashboardNesk(const base::Context& ctx, const dashboard::Nesk& nesk);
  base::Status DashboardBackup(const base::Context& ctx, const dashboard::Backup& backup);
  base::Status DashboardCatalog(const base::Context& ctx, const dashboard::Catalog& catalog);
  // The whole alert list, sent as a bare JSON array.
  base::Status DashboardAlerts(const base::Context& ctx,
                               const std::vector<notify::Record>& records);

  // Push of the guest's own programs.
  // Streams one program in chunks of kBinChunkSize; the last chunk (empty when the size is a
  // multiple of the chunk) carries the SHA-256 of the whole.
  base::Status BinStage(const base::Context& ctx, std::string_view name,
                        const ProgramReader& reader);
  base::Status BinTest(const base::Context& ctx, const std::vector<std::string>& names);
  base::Status BinActivate(const base::Context& ctx, std::string_view release,
                           const std::vector<std::string>& names);

 private:
  // One call whose reply decodes into a fresh Reply.
  template <typename Reply, typename Arg>
  base::Result<Reply> Ask(const base::Context& ctx, std::string_view verb, const Arg& arg) {
    Reply reply{};
    if (base::Status status = conn_.Call(ctx, verb, arg, reply); !status) {
      return base::Fail(status.error());
    }
    return reply;
  }

  base::Clock& clock_;
  guestfirmware::Conn conn_;
  std::optional<std::set<std::string, std::less<>>> caps_;
  std::string boot_id_;
  std::string bundle_;
};

}  // namespace pelmor::guestagent
