#include "agent/host/network/swap_member.h"

#include <filesystem>

#include "agent/nic/fingerprint.h"

namespace pelmor::host {

namespace {

std::string bridgeRecordPath(const Config& c) {
  return (std::filesystem::path(c.StateDir()) / kBridgeRecordName).string();
}

}  // namespace

base::Status swapMemberRecorded(const Config& c, const base::Context& ctx, nic::Bridges& bridges,
                                const std::string& bridge, const std::string& to,
                                const base::Logf& logf) {
  const std::string path = bridgeRecordPath(c);
  // A record that cannot be read is an empty one: nothing is put back on the outgoing member.
  BridgeRecord record;
  if (base::Result<BridgeRecordRead> read = ReadBridgeRecord(path); read) record = read->record;
  nic::OffloadResult swapped = bridges.SwapMember(ctx, bridge, to, OffloadOf(record));
  if (!swapped.record.Empty()) {
    if (base::Status written = WriteBridgeRecord(path, WithOffload(record, swapped.record));
        !written) {
      logf("network: could not keep the record of {}'s checksum offload ({}); it was {}", to,
           written.error().message(), swapped.record.value);
    }
  }
  return swapped.status;
}

base::Status swapMember(const Config& c, const base::Context& ctx, nic::Bridges& bridges,
                        const nic::Inventory& inventory, const std::string& bridge,
                        const std::string& to, const base::Logf& logf, base::Clock& clock) {
  if (base::Status swapped = swapMemberRecorded(c, ctx, bridges, bridge, to, logf); !swapped) {
    return swapped;
  }
  // Bounded by the caller's context only: a network that is slow to answer is no failure.
  while (!ctx.Done()) {
    nic::Fingerprint f = nic::Read(ctx, inventory, bridge);
    if (!f.host_cidr.empty() && !f.gateway_mac.empty()) break;
    if (!clock.Sleep(ctx, std::chrono::seconds(1))) break;
  }
  return {};
}

}  // namespace pelmor::host
