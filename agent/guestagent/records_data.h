// Request and reply records of the snapshot ring, backup and app integration verbs.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"

namespace pelmor::guestagent {

// data.member, data.member.quiesced, data.restore and data.replace: the live area, the member's
// path, its sidecar text, files to delete from a restored copy and the app.
struct SnapshotRequest {
  std::string data_dir;
  std::string path;
  std::string sidecar;
  std::vector<std::string> sweep;
  std::string app;
};
PELMOR_JSON_FIELDS(SnapshotRequest, (data_dir, "data_dir"), (path, "path"),
                   (sidecar, "sidecar", kOmitEmpty), (sweep, "sweep", kOmitEmpty),
                   (app, "app", kOmitEmpty));

// The reply of data.member.quiesced: whether the app was held still, and for how long.
struct QuiescedResult {
  bool held = false;
  std::string why;
  base::Duration acquire{0};
  base::Duration hold{0};
};
PELMOR_JSON_FIELDS(QuiescedResult, (held, "held"), (why, "why", kOmitEmpty),
                   (acquire, "acquire", kOmitEmpty), (hold, "hold", kOmitEmpty));

// data.backup: the REST repository, the group and the host's facts (name to bytes).
struct BackupRequest {
  std::string repository;
  std::string group;
  std::map<std::string, base::Bytes> host;
};
PELMOR_JSON_FIELDS(BackupRequest, (repository, "repository"), (group, "group", kOmitEmpty),
                   (host, "host", kOmitEmpty));

// data.backup.key.
struct BackupKeyRequest {
  bool saved = false;
};
PELMOR_JSON_FIELDS(BackupKeyRequest, (saved, "saved", kOmitEmpty));

// The reply of data.backup.key: the household backup key and whether it was marked saved.
struct BackupKey {
  std::string key;
  bool saved = false;
};
PELMOR_JSON_FIELDS(BackupKey, (key, "key"), (saved, "saved"));

// data.backup.list.
struct BackupListRequest {
  std::string repository;
  std::string group;
};
PELMOR_JSON_FIELDS(BackupListRequest, (repository, "repository"), (group, "group"));

// data.backup.restore.
struct BackupRestoreRequest {
  std::string repository;
  std::string snapshot;
  std::string app;
};
PELMOR_JSON_FIELDS(BackupRestoreRequest, (repository, "repository"), (snapshot, "snapshot"),
                   (app, "app"));

// data.backup.adopt.
struct BackupAdoptRequest {
  std::string repository;
  std::string password;
};
PELMOR_JSON_FIELDS(BackupAdoptRequest, (repository, "repository"), (password, "password"));

// app.home-assistant.readiness: Home Assistant's port.
struct HassReadinessRequest {
  int64_t port = 0;
};
PELMOR_JSON_FIELDS(HassReadinessRequest, (port, "port"));

// app.home-assistant.dbrestore: the ring member holding the good recorder database.
struct DbRestoreRequest {
  std::string member;
};
PELMOR_JSON_FIELDS(DbRestoreRequest, (member, "member"));

// app.mosquitto.probe: the token to publish, when any.
struct MosquittoProbeRequest {
  std::string token;
};
PELMOR_JSON_FIELDS(MosquittoProbeRequest, (token, "token", kOmitEmpty));

}  // namespace pelmor::guestagent
