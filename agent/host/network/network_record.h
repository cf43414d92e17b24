// The LAN this node last served on, kept as a fingerprint in `network.json` of the state folder:
// written at start, completed with the gateway's hardware address once it is known, never
// overwritten by the completion for another LAN. It also gives the guest the router for its
// service address when the live reading has none.
#pragma once

#include <string>

#include "agent/host/core/config.h"
#include "agent/nic/fingerprint.h"
#include "agent/nic/inventory.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "base/log.h"

namespace pelmor::host {

// The file's content: one object without indentation or final line feed.
struct networkRecord {
  nic::Fingerprint fingerprint;
  base::Time at = base::kZeroTime;  // UTC
};
PELMOR_JSON_FIELDS(networkRecord, (fingerprint, "fingerprint"), (at, "at"));

// What the record's operations read besides the Config; both outlive the call.
struct RecordDeps {
  const nic::Inventory& inventory;
  base::Clock& clock = base::RealClock();
};

// The record's path, or "" without an assignment cache.
std::string networkRecordPath(const Config& config);
// The recorded fingerprint; the empty one when there is no readable, well-formed record.
nic::Fingerprint recordedNetwork(const Config& config);
// At start after bring-up, and after a move: the parent's fingerprint, keeping a learnt gateway
// MAC while the LAN is the same.
void recordNetwork(const Config& config, const base::Context& ctx, const RecordDeps& deps,
                   const base::Logf& logf);
// From the observe loop: fills in the gateway's MAC for the same LAN (or a first record).
void completeNetworkRecord(const Config& config, const base::Context& ctx, const RecordDeps& deps,
                           const base::Logf& logf);
void writeNetworkRecord(const Config& config, nic::Fingerprint fingerprint, const RecordDeps& deps,
                        const base::Logf& logf);
// The router the guest gets for its service address: the parent's live gateway, else the
// recorded one; "" without a network spec.
std::string vipGateway(const Config& config, const base::Context& ctx,
                       const nic::Inventory& inventory);

}  // namespace pelmor::host
