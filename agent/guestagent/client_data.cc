// The client's snapshot ring, backup and app integration verbs.
#include "agent/guestagent/client.h"

namespace pelmor::guestagent {

using guestfirmware::kNone;

// Sweep and app stay empty, and as both are omitted when empty, the guest receives only data_dir,
// path and a sidecar that has text.
base::Status Client::Snapshot(const base::Context& ctx, std::string_view data_dir,
                              std::string_view dest, std::string_view sidecar) {
  return conn_.Call(
      ctx, "data.member",
      SnapshotRequest{std::string(data_dir), std::string(dest), std::string(sidecar), {}, ""});
}

// Sends what Snapshot sends plus the app, so the guest knows which one to hold still. A successful
// Result does not by itself mean that the app was held: the caller must look at held in the reply.
base::Result<QuiescedResult> Client::QuiescedSnapshot(const base::Context& ctx,
                                                      std::string_view app,
                                                      std::string_view data_dir,
                                                      std::string_view dest,
                                                      std::string_view sidecar) {
  return Ask<QuiescedResult>(
      ctx, "data.member.quiesced",
      SnapshotRequest{
          std::string(data_dir), std::string(dest), std::string(sidecar), {}, std::string(app)});
}

// Goes to data.replace, while RestoreWithoutSweep goes to data.restore. The record's path holds
// the copy to read from here, where Snapshot puts the one to write.
base::Status Client::Restore(const base::Context& ctx, std::string_view data_dir,
                             std::string_view src, const std::vector<std::string>& sweep) {
  return conn_.Call(ctx, "data.replace",
                    SnapshotRequest{std::string(data_dir), std::string(src), "", sweep, ""});
}

base::Status Client::RestoreWithoutSweep(const base::Context& ctx, std::string_view data_dir,
                                         std::string_view src) {
  return conn_.Call(ctx, "data.restore",
                    SnapshotRequest{std::string(data_dir), std::string(src), "", {}, ""});
}

// The bool is the guest's answer to the request, not the outcome of the backup, which comes as a
// BackupReport in the reply of data.backup.result. An empty group or host map is left out of the
// payload.
base::Result<bool> Client::DataBackup(const base::Context& ctx, std::string_view repository,
                                      std::string_view group,
                                      const std::map<std::string, base::Bytes>& host) {
  return Ask<bool>(ctx, "data.backup",
                   BackupRequest{std::string(repository), std::string(group), host});
}

// A false saved is left out of the payload, so the guest cannot tell it from a request that never
// mentions the field.
base::Result<BackupKey> Client::DataBackupKey(const base::Context& ctx, bool saved) {
  return Ask<BackupKey>(ctx, "data.backup.key", BackupKeyRequest{saved});
}

base::Result<std::string> Client::DataBackupRestore(const base::Context& ctx,
                                                    std::string_view repository,
                                                    std::string_view snapshot,
                                                    std::string_view app) {
  return Ask<std::string>(
      ctx, "data.backup.restore",
      BackupRestoreRequest{std::string(repository), std::string(snapshot), std::string(app)});
}

base::Status Client::DataBackupAdopt(const base::Context& ctx, std::string_view repository,
                                     std::string_view password) {
  return conn_.Call(ctx, "data.backup.adopt",
                    BackupAdoptRequest{std::string(repository), std::string(password)});
}

// Needs no payload. The FilesTickReport comes later, in the reply of files.tick.result, which
// hands it out once.
base::Result<bool> Client::FilesTick(const base::Context& ctx) {
  return Ask<bool>(ctx, "files.tick", kNone);
}

// As with FilesTick, the bool is not the finding: the DBReport comes in the reply of
// app.home-assistant.dbcheck.result.
base::Result<bool> Client::HassDBCheck(const base::Context& ctx) {
  return Ask<bool>(ctx, "app.home-assistant.dbcheck", kNone);
}

base::Status Client::HassDBRestore(const base::Context& ctx, std::string_view member) {
  return conn_.Call(ctx, "app.home-assistant.dbrestore", DbRestoreRequest{std::string(member)});
}

base::Result<bool> Client::HassNudge(const base::Context& ctx) {
  return Ask<bool>(ctx, "app.home-assistant.nudge", kNone);
}

}  // namespace pelmor::guestagent
