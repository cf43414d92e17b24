// The client's snapshot ring, backup and app integration verbs.
#include "agent/guestagent/client/client.h"

namespace pelmor::guestagent {

using guestfirmware::kNone;

// Fills the record that the four snapshot and restore verbs share, in the order data_dir, member
// path, sidecar, sweep list, app. The last two do not apply here and stay empty.
base::Status Client::Snapshot(const base::Context& ctx, std::string_view data_dir,
                              std::string_view dest, std::string_view sidecar) {
  return conn_.Call(
      ctx, "data.member",
      SnapshotRequest{std::string(data_dir), std::string(dest), std::string(sidecar), {}, ""});
}

// Differs from Snapshot in naming the app, which goes last in the request though it comes first
// among the parameters, and in returning a result record instead of a bare status.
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

base::Result<std::vector<manifest::SnapshotEntry>> Client::Members(const base::Context& ctx,
                                                                   std::string_view app) {
  return Ask<std::vector<manifest::SnapshotEntry>>(ctx, "data.members",
                                                   AppRequest{std::string(app)});
}

// The method and verb names cross over: this one sends data.replace, while RestoreWithoutSweep
// sends data.restore. The second field, which is the destination in Snapshot, is the source here.
// Restore of "/d" from "/s" with sweep {"x"} sends {"/d", "/s", "", {"x"}, ""}.
base::Status Client::Restore(const base::Context& ctx, std::string_view data_dir,
                             std::string_view src, const std::vector<std::string>& sweep) {
  return conn_.Call(ctx, "data.replace",
                    SnapshotRequest{std::string(data_dir), std::string(src), "", sweep, ""});
}

// Has a verb of its own, so leaving out the sweep is not the same request as calling Restore with
// an empty list.
base::Status Client::RestoreWithoutSweep(const base::Context& ctx, std::string_view data_dir,
                                         std::string_view src) {
  return conn_.Call(ctx, "data.restore",
                    SnapshotRequest{std::string(data_dir), std::string(src), "", {}, ""});
}

// The host map's values are bytes, not text, and travel inside this one request. The bool is the
// guest's direct answer; the state of a backup is read through DataBackupResult.
base::Result<bool> Client::DataBackup(const base::Context& ctx, std::string_view repository,
                                      std::string_view group,
                                      const std::map<std::string, base::Bytes>& host) {
  return Ask<bool>(ctx, "data.backup",
                   BackupRequest{std::string(repository), std::string(group), host});
}

// The request names neither repository nor group, so a caller cannot choose which backup it asks
// about.
base::Result<BackupState> Client::DataBackupResult(const base::Context& ctx) {
  return Ask<BackupState>(ctx, "data.backup.result", kNone);
}

base::Result<BackupKey> Client::DataBackupKey(const base::Context& ctx, bool saved) {
  return Ask<BackupKey>(ctx, "data.backup.key", BackupKeyRequest{saved});
}

// Repository and group are both strings filled in by position, in the same order as in DataBackup;
// swapping them would still compile.
base::Result<std::vector<dashboard::BackupListing>> Client::DataBackupList(
    const base::Context& ctx, std::string_view repository, std::string_view group) {
  return Ask<std::vector<dashboard::BackupListing>>(
      ctx, "data.backup.list", BackupListRequest{std::string(repository), std::string(group)});
}

// Returns the string the guest answers with, so a caller gets more than success or failure. The
// snapshot comes before the app in the request.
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

// Works as a pair with FilesTickResult, as DataBackup does with DataBackupResult: this returns a
// bool, and the state is fetched by a second verb.
base::Result<bool> Client::FilesTick(const base::Context& ctx) {
  return Ask<bool>(ctx, "files.tick", kNone);
}

base::Result<FilesTickState> Client::FilesTickResult(const base::Context& ctx) {
  return Ask<FilesTickState>(ctx, "files.tick.result", kNone);
}

// The app's name is part of the verb here and in the other Home Assistant calls, so none of them
// takes an app argument.
base::Result<std::vector<hass::Entry>> Client::HassReadiness(const base::Context& ctx,
                                                             int64_t port) {
  return Ask<std::vector<hass::Entry>>(ctx, "app.home-assistant.readiness",
                                       HassReadinessRequest{port});
}

// The bool answers this request alone; the state of the check comes from HassDBCheckResult, which
// is a separate call.
base::Result<bool> Client::HassDBCheck(const base::Context& ctx) {
  return Ask<bool>(ctx, "app.home-assistant.dbcheck", kNone);
}

base::Result<hass::DBCheckState> Client::HassDBCheckResult(const base::Context& ctx) {
  return Ask<hass::DBCheckState>(ctx, "app.home-assistant.dbcheck.result", kNone);
}

// Sends only the member, with no data directory or destination, unlike the general Restore.
base::Status Client::HassDBRestore(const base::Context& ctx, std::string_view member) {
  return conn_.Call(ctx, "app.home-assistant.dbrestore", DbRestoreRequest{std::string(member)});
}

base::Result<bool> Client::HassNudge(const base::Context& ctx) {
  return Ask<bool>(ctx, "app.home-assistant.nudge", kNone);
}

// The token is passed on unchanged, and the sample is returned as the guest reports it, without
// any check here that the two belong together.
base::Result<mosquitto::Sample> Client::MosquittoProbe(const base::Context& ctx,
                                                       std::string_view token) {
  return Ask<mosquitto::Sample>(ctx, "app.mosquitto.probe",
                                MosquittoProbeRequest{std::string(token)});
}

}  // namespace pelmor::guestagent
