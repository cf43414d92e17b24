// The bridge record, bridge.json in the state folder: when the install built the network bridge,
// the adapter settings that build turned off (to be put back at uninstall or a member swap), and
// whether a cold boot has been seen since. The restart gate, the installer and the member swap read
// and write it whole.
#pragma once

#include <string>

#include "agent/nic/offload.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace pelmor::host {

inline constexpr char kBridgeRecordName[] = "bridge.json";

struct BridgeRecord {
  // The adapter offload record, at the top level of the file.
  std::string guid;
  std::string keyword;
  std::string value;
  std::string rsc4;
  std::string rsc6;
  // When the bridge was built; the zero time when no build time is recorded (a member swap on a
  // machine that never had one).
  base::OffsetTime built;
  bool restarted = false;

  friend bool operator==(const BridgeRecord&, const BridgeRecord&) = default;
};
PELMOR_JSON_FIELDS(BridgeRecord, (guid, "guid"), (keyword, "keyword"), (value, "value"),
                   (rsc4, "rsc4", kOmitEmpty), (rsc6, "rsc6", kOmitEmpty), (built, "built"),
                   (restarted, "restarted"));

// A record that exists (`found`) or not; on any error or absence `record` is empty.
struct BridgeRecordRead {
  BridgeRecord record;
  bool found = false;
};

// A missing file is no record and no error; an unreadable file returns the read error, one that
// does not parse "reading PATH: ...".
base::Result<BridgeRecordRead> ReadBridgeRecord(const std::string& path);

// The record's adapter settings, and the record with them replaced (its own keys kept).
nic::Offload OffloadOf(const BridgeRecord& record);
BridgeRecord WithOffload(BridgeRecord record, const nic::Offload& offload);

// Writes the record whole through the atomic write: file 0600, folder 0700.
base::Status WriteBridgeRecord(const std::string& path, const BridgeRecord& record);

}  // namespace pelmor::host
