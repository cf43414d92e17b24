// The app roads' operation sets over the typed guest client.
#include "agent/host/guest/guest_client.h"

namespace pelmor::host {

// The name is a view into the caller's string, as are the other string_view arguments below, so
// that string has to live until the call returns.
base::Result<std::string> GuestClient::AppInstalled(const base::Context& ctx,
                                                    std::string_view name) {
  return client_->AppInstalled(ctx, name);
}
// The Supports methods ask the client anew each time and keep no copy here, so a changed answer
// shows at once.
bool GuestClient::SupportsAppList() { return client_->SupportsAppList(); }
base::Result<std::vector<std::string>> GuestClient::AppList(const base::Context& ctx) {
  return client_->AppList(ctx);
}
bool GuestClient::SupportsImageRemove() { return client_->SupportsImageRemove(); }
// The bool is the client's own answer and the error side means the call failed; both pass through
// without being merged.
base::Result<bool> GuestClient::RemoveImage(const base::Context& ctx, std::string_view ref) {
  return client_->RemoveImage(ctx, ref);
}
// A const method may still call through client_, because constness of a unique_ptr does not reach
// the object it points to.
bool GuestClient::SupportsMembers() const { return client_->SupportsMembers(); }
bool GuestClient::SupportsSnapshotMember() const { return client_->SupportsSnapshotMember(); }
bool GuestClient::SupportsQuiescedSnapshot() const { return client_->SupportsQuiescedSnapshot(); }
// Differs from Snapshot in naming the app and returning a result of its own instead of a bare
// status. The choice between the two is left to the caller, as nothing here falls back from one to
// the other.
base::Result<guestagent::QuiescedResult> GuestClient::QuiescedSnapshot(const base::Context& ctx,
                                                                       std::string_view app,
                                                                       std::string_view data_dir,
                                                                       std::string_view dest,
                                                                       std::string_view sidecar) {
  return client_->QuiescedSnapshot(ctx, app, data_dir, dest, sidecar);
}
base::Result<std::vector<manifest::SnapshotEntry>> GuestClient::Members(const base::Context& ctx,
                                                                        std::string_view app) {
  return client_->Members(ctx, app);
}
// Only success or failure comes back, so the caller has to remember the path it passed in order to
// find the snapshot again.
base::Status GuestClient::Snapshot(const base::Context& ctx, std::string_view data_dir,
                                   std::string_view path, std::string_view sidecar) {
  return client_->Snapshot(ctx, data_dir, path, sidecar);
}
// The one method here that reshapes an answer: the reply of the client is turned into the Room
// type of the interface, so users of that interface need not know the wire type.
base::Result<stateGrower::Room> GuestClient::StorageFree(const base::Context& ctx) {
  base::Result<guestagent::StorageFreeReply> reply = client_->StorageFree(ctx);
  // Must come before the reply is read, since a failed result holds no free or total value. The
  // error is passed on as it is.
  if (!reply) return base::Fail(reply.error());
  // The fields are filled by position, so Room must keep free before total: a reply of 40 free out
  // of 100 becomes Room{40, 100}. Braces also refuse a narrowing conversion, so a mismatch of
  // number types fails to compile.
  return Room{reply->free, reply->total};
}
// The size is not compared with StorageFree here; a caller that wants such a check makes it first.
base::Status GuestClient::StorageGrow(const base::Context& ctx, int64_t size) {
  return client_->StorageGrow(ctx, size);
}
// None of the methods below looks at these answers before it forwards, so the check belongs to the
// caller.
bool GuestClient::SupportsAppInstalled() { return client_->SupportsAppInstalled(); }
bool GuestClient::SupportsAppConverge() { return client_->SupportsAppConverge(); }
bool GuestClient::SupportsAppPulling() { return client_->SupportsAppPulling(); }
bool GuestClient::SupportsImageEnsure() { return client_->SupportsImageEnsure(); }
bool GuestClient::SupportsRestoreSweep() { return client_->SupportsRestoreSweep(); }
bool GuestClient::SupportsStorageFree() { return client_->SupportsStorageFree(); }
bool GuestClient::SupportsStorageGrow() { return client_->SupportsStorageGrow(); }
// The files and the stale names travel in one call, and one status covers both; a failure does not
// tell which part it came from.
base::Status GuestClient::AppRender(const base::Context& ctx,
                                    const std::map<std::string, std::string>& files,
                                    const std::vector<std::string>& stale) {
  return client_->AppRender(ctx, files, stale);
}
// Nothing here pairs this with AppPulled, so a caller that reports the start of a pull also has to
// report its end, on its failure paths too.
base::Status GuestClient::AppPulling(const base::Context& ctx, std::string_view app, int64_t size,
                                     int64_t installed_size) {
  return client_->AppPulling(ctx, app, size, installed_size);
}
base::Status GuestClient::AppPulled(const base::Context& ctx, std::string_view app) {
  return client_->AppPulled(ctx, app);
}
// The unit comes first and the image reference second; both are string views, so a swap would
// compile.
base::Status GuestClient::AppWarm(const base::Context& ctx, std::string_view unit,
                                  std::string_view ref) {
  return client_->AppWarm(ctx, unit, ref);
}
base::Status GuestClient::EnsureImage(const base::Context& ctx, std::string_view ref) {
  return client_->EnsureImage(ctx, ref);
}
// The resource is a string view here but a std::string in Cluster, because each override follows
// the signature of its own interface.
base::Result<guestagent::QuorumState> GuestClient::Status(const base::Context& ctx,
                                                          std::string_view resource) {
  return client_->Status(ctx, resource);
}
base::Result<bool> GuestClient::ReactorActive(const base::Context& ctx) {
  return client_->ReactorActive(ctx);
}
base::Status GuestClient::AppStop(const base::Context& ctx, std::string_view unit) {
  return client_->AppStop(ctx, unit);
}
// Staging, committing and discarding are separate calls, and this class does not remember what was
// staged. The caller has to carry the name from here to AppCommit or AppDiscard.
base::Status GuestClient::AppStage(const base::Context& ctx, std::string_view name,
                                   std::string_view data_dir,
                                   const std::vector<std::string>& subdirs,
                                   std::string_view manifest, std::string_view rollback) {
  return client_->AppStage(ctx, name, data_dir, subdirs, manifest, rollback);
}
// The list is returned as the client gave it, without sorting or removing duplicates.
base::Result<std::vector<std::string>> GuestClient::AppConverge(const base::Context& ctx,
                                                                std::string_view live) {
  return client_->AppConverge(ctx, live);
}
base::Status GuestClient::AppCommit(const base::Context& ctx, std::string_view name) {
  return client_->AppCommit(ctx, name);
}
base::Status GuestClient::AppDiscard(const base::Context& ctx, std::string_view name) {
  return client_->AppDiscard(ctx, name);
}
// As nothing is remembered here, this is the way for a caller to learn from the guest which
// installs are still open, for instance after the host agent has restarted.
base::Result<std::vector<guestagent::PendingInstall>> GuestClient::AppPending(
    const base::Context& ctx) {
  return client_->AppPending(ctx);
}
// Has no rollback argument, unlike AppStage, so a caller that needs one has to take the staged
// road.
base::Status GuestClient::AppProvision(const base::Context& ctx, std::string_view name,
                                       std::string_view data_dir,
                                       const std::vector<std::string>& subdirs,
                                       std::string_view manifest) {
  return client_->AppProvision(ctx, name, data_dir, subdirs, manifest);
}
// An empty sweep list is still forwarded as a sweeping restore; it does not turn into
// RestoreWithoutSweep.
base::Status GuestClient::Restore(const base::Context& ctx, std::string_view data_dir,
                                  std::string_view path, const std::vector<std::string>& sweep) {
  return client_->Restore(ctx, data_dir, path, sweep);
}
// Calls a different client method from Restore, so a change to one of the two does not reach the
// other.
base::Status GuestClient::RestoreWithoutSweep(const base::Context& ctx, std::string_view data_dir,
                                              std::string_view path) {
  return client_->RestoreWithoutSweep(ctx, data_dir, path);
}
base::Result<bool> GuestClient::HassNudge(const base::Context& ctx) {
  return client_->HassNudge(ctx);
}
bool GuestClient::SupportsAppUninstall() { return client_->SupportsAppUninstall(); }
// Keep is a bare bool between the app and the time; name it at the call site, since a wrong value
// compiles and is forwarded unchecked.
base::Status GuestClient::AppUninstall(const base::Context& ctx, std::string_view app, bool keep,
                                       base::Time at) {
  return client_->AppUninstall(ctx, app, keep, at);
}
// The member is passed on without a look at whether it exists, so a wrong name can show up only in
// the returned status.
base::Status GuestClient::AppReinstate(const base::Context& ctx, std::string_view app,
                                       std::string_view member) {
  return client_->AppReinstate(ctx, app, member);
}
bool GuestClient::SupportsEmptyCache() { return client_->SupportsEmptyCache(); }
base::Status GuestClient::EmptyCache(const base::Context& ctx, std::string_view app) {
  return client_->EmptyCache(ctx, app);
}
bool GuestClient::SupportsUsage() { return client_->SupportsUsage(); }
// Asks about one app per call and caches nothing, so a caller that lists many apps makes one call
// for each.
base::Result<dashboard::AppUsage> GuestClient::Usage(const base::Context& ctx,
                                                     std::string_view app) {
  return client_->Usage(ctx, app);
}

}  // namespace pelmor::host
