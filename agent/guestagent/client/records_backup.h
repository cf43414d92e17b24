// Request and reply records of the backup verbs.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace pelmor::guestagent {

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

// The outcome of one backup run. No snapshot and no error: there was nothing to back up.
struct BackupReport {
  std::string snapshot;                  // the data snapshot made
  std::vector<std::string> apps;         // apps whose ring copy went into it, by name
  std::string files_snapshot;            // the files snapshot made
  std::vector<std::string> files_areas;  // apps whose files area went into that, by name
  int64_t files = 0;                     // files processed, both snapshots together
  int64_t bytes_added = 0;
  std::string error;       // what went wrong, one failure a line
  bool wrong_key = false;  // the folder holds a repository the household key does not open
};
PELMOR_JSON_FIELDS(BackupReport, (snapshot, "snapshot", kOmitEmpty), (apps, "apps", kOmitEmpty),
                   (files_snapshot, "filesSnapshot", kOmitEmpty),
                   (files_areas, "filesAreas", kOmitEmpty), (files, "files"),
                   (bytes_added, "bytesAdded"), (error, "error", kOmitEmpty),
                   (wrong_key, "wrongKey", kOmitEmpty));

// The reply of data.backup.result: whether a run is under way, and a finished report, handed
// out once.
struct BackupState {
  bool running = false;
  std::optional<BackupReport> report;
};
PELMOR_JSON_FIELDS(BackupState, (running, "running"), (report, "report", kOmitEmpty));

}  // namespace pelmor::guestagent
