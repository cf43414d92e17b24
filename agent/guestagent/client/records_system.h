// Request and reply records of the system, disk and certificate verbs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/guestagent/client/records_common.h"
#include "agent/guestagent/client/records_deadman.h"
#include "base/json.h"

namespace pelmor::guestagent {

using HostnameRequest = NameRequest;

// sys.timezone.
struct TimezoneRequest {
  std::string zone;
};
PELMOR_JSON_FIELDS(TimezoneRequest, (zone, "zone"));

// The reply of os.state: systemd's state word, and the failed units when it is "degraded".
struct SystemState {
  std::string state;
  std::vector<std::string> failed;
};
PELMOR_JSON_FIELDS(SystemState, (state, "state"), (failed, "failed", kOmitEmpty));

// The reply of storage.free, in bytes, for the container store.
struct StorageFreeReply {
  int64_t free = 0;
  int64_t total = 0;
  std::string path;
};
PELMOR_JSON_FIELDS(StorageFreeReply, (free, "free"), (total, "total"), (path, "path"));

// storage.grow: the state disk's new size in bytes.
struct StorageGrowRequest {
  int64_t size = 0;
};
PELMOR_JSON_FIELDS(StorageGrowRequest, (size, "size"));

// cert.write: the remote-access certificate chain and its key, both PEM.
struct CertWriteRequest {
  std::string cert;
  std::string key;
};
PELMOR_JSON_FIELDS(CertWriteRequest, (cert, "cert"), (key, "key"));

// The reply of deadman.episode; each finished episode is handed out once.
struct DeadmanEpisodeReply {
  bool found = false;
  deadman::LastEpisode episode;
};
PELMOR_JSON_FIELDS(DeadmanEpisodeReply, (found, "found"), (episode, "episode"));

}  // namespace pelmor::guestagent
