/*
 * Compares a live fingerprint of the spec's parent with the one on disk and decides which
 * survives. The start-up and observe-loop paths both read the parent, look at the old record and
 * hand the result to one writer. An unreadable old record counts as an empty fingerprint, and a
 * failed write is logged, not returned, so callers carry on without a record.
 */
#include "agent/host/network/network_record.h"

#include "base/read_file.h"
#include "shared/atomicfile/atomicfile.h"

namespace pelmor::host {

namespace {

// Hardware addresses stay out of the comparison, since the gateway's may still be unknown on one
// side; a router swapped behind the same IP therefore counts as the same LAN.
bool sameLAN(const nic::Fingerprint& a, const nic::Fingerprint& b) {
  return a.parent == b.parent && a.host_cidr == b.host_cidr && a.gateway_ip == b.gateway_ip;
}

// The parent the spec in force names, or "" when there is none.
std::string parentOf(const Config& config) {
  std::optional<nic::Spec> spec = config.net->Get();
  return spec ? spec->parent : std::string();
}

}  // namespace

std::string networkRecordPath(const Config& config) {
  if (config.assignment_cache.empty()) return {};
  return config.data_folder.Join({config.StateDir(), "network.json"});
}

nic::Fingerprint recordedNetwork(const Config& config) {
  const std::string path = networkRecordPath(config);
  if (path.empty()) return {};
  base::Result<std::string> text = base::ReadFile(path);
  if (!text) return {};
  base::Result<networkRecord> record = base::DecodeJson<networkRecord>(*text);
  return record ? record->fingerprint : nic::Fingerprint{};
}

void writeNetworkRecord(const Config& config, nic::Fingerprint fingerprint, const RecordDeps& deps,
                        const base::Logf& logf) {
  const std::string path = networkRecordPath(config);
  if (path.empty()) return;
  // Rendered before the fingerprint is moved into the record, because the closing log line still
  // needs it.
  const std::string text = fingerprint.String();
  base::Result<std::string> bytes =
      base::EncodeJson(networkRecord{std::move(fingerprint), deps.clock.Now()});
  if (!bytes) {
    logf("network: could not render the LAN record: {}", bytes.error());
    return;
  }
  if (base::Status written = atomicfile::Write(path, *bytes, 0600, 0700); !written) {
    logf("network: could not record the LAN at {}: {}", path, written.error());
    return;
  }
  logf("network: recorded this LAN [{}]", text);
}

void recordNetwork(const Config& config, const base::Context& ctx, const RecordDeps& deps,
                   const base::Logf& logf) {
  const std::string parent = parentOf(config);
  if (networkRecordPath(config).empty() || parent.empty()) return;
  nic::Fingerprint now = nic::Read(ctx, deps.inventory, parent);
  // An empty host address marks a failed reading; writing it would replace a usable record with
  // blanks.
  if (now.host_cidr.empty()) {
    logf(
        "network: not recording this LAN -- {} could not be read [{}]; keeping the previous "
        "record",
        parent, now.String());
    return;
  }
  const nic::Fingerprint old = recordedNetwork(config);
  // Only a missing MAC is filled from the old record; one read live wins even when it differs.
  if (now.gateway_mac.empty() && !old.gateway_mac.empty() && sameLAN(old, now)) {
    now.gateway_mac = old.gateway_mac;
  }
  writeNetworkRecord(config, std::move(now), deps, logf);
}

void completeNetworkRecord(const Config& config, const base::Context& ctx, const RecordDeps& deps,
                           const base::Logf& logf) {
  const std::string parent = parentOf(config);
  if (networkRecordPath(config).empty() || parent.empty()) return;
  const nic::Fingerprint old = recordedNetwork(config);
  // A complete record ends the pass before the live reading, whichever LAN it describes.
  if (!old.gateway_mac.empty()) return;
  nic::Fingerprint now = nic::Read(ctx, deps.inventory, parent);
  if (now.host_cidr.empty() || now.gateway_mac.empty()) return;
  // Without an old host address there is nothing to contradict, so the live reading becomes the
  // first record.
  if (!old.host_cidr.empty() && !sameLAN(old, now)) return;
  writeNetworkRecord(config, std::move(now), deps, logf);
}

std::string vipGateway(const Config& config, const base::Context& ctx,
                       const nic::Inventory& inventory) {
  const std::string parent = parentOf(config);
  if (parent.empty()) return {};
  nic::Fingerprint now = nic::Read(ctx, inventory, parent);
  return now.gateway_ip.empty() ? recordedNetwork(config).gateway_ip : now.gateway_ip;
}

}  // namespace pelmor::host
