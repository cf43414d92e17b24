// The adapter inventory of a Windows host, read afresh on every question from the IP Helper: the
// adapters from GetAdaptersAddresses, their hardware and filter bits and speed from
// GetIfEntry2Ex, the interface stack from GetIfStackTable, routes from GetIpForwardTable2, the
// neighbours by SendARP. A bridge is told by the ComponentId of its entry under the network
// adapter class key, never by its name. The IP Helper calls that older Windows builds (and Wine)
// lack are bound on first use, so their absence reads as "none".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/nic/adapter_inventory.h"
#include "base/registry/registry.h"

namespace pelmor::nic {

// The network adapter class key under HKEY_LOCAL_MACHINE and the driver of a Windows bridge.
inline constexpr char kAdapterClassKey[] =
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e972-e325-11ce-bfc1-08002be10318}";
inline constexpr char kBridgeComponentID[] = "compositebus\\ms_implat_mp";

class WindowsInventory final : public AdapterInventory {
 public:
  // `registry` outlives this.
  explicit WindowsInventory(registry::Registry& registry) : registry_(&registry) {}

  std::vector<Adapter> Adapters() override;
  // Without the flag that includes every interface: no hidden or filter interfaces.
  std::vector<Adapter> OrdinaryAdapters() override;
  std::vector<StackRow> Stack() override;
  bool IsBridgeDevice(const Adapter& adapter) override;
  bool IsHardware(const Adapter& adapter) override;
  uint64_t SpeedOf(const Adapter& adapter) override;
  std::vector<IPv4Prefix> Prefixes4(const Adapter& adapter) override;
  std::vector<Route4> Routes4() override;
  uint32_t InterfaceMetric(uint32_t index) override;
  // Windows answers from its neighbour cache or by an ARP exchange; the context is not consulted.
  std::string NeighbourMAC(const base::Context& ctx, const Adapter& dev, const IPv4& ip) override;
  // The process's one registration of NotifyIpInterfaceChange, whichever inventory asks first.
  base::Result<std::shared_ptr<LinkChangeQueue>> LinkChanges() override;

  // The ComponentId of the class key's entry whose NetCfgInstanceId equals `guid` ignoring
  // case; "" when none does or the key cannot be read.
  std::string ComponentID(const std::string& guid);

 private:
  registry::Registry* registry_;
};

namespace internal {

// GetAdaptersAddresses's flags: without anycast, multicast and DNS server addresses, and with
// every interface (hidden and filter ones) for the inventory.
inline constexpr uint32_t kAdaptersFlags = 0x0E;
inline constexpr uint32_t kIncludeAllInterfaces = 0x100;

// One call of GetAdaptersAddresses into `buffer`: its answer, and on ERROR_BUFFER_OVERFLOW the
// size it needs in `size`.
using AdaptersCall = std::function<uint32_t(void* buffer, uint32_t* size)>;
// The list the calls fill: 16 KiB first, then the size the system asked for, at most three calls;
// empty after a third overflow or any other failure. `entries` reads the filled list.
bool readAdaptersList(const AdaptersCall& call, const std::function<void(const void*)>& entries);

// The inventory's entry of one IP_ADAPTER_ADDRESSES record; `filter` is its interface row's bit.
Adapter adapterOf(const void* entry, bool filter);

// What the callback of the interface-change registration does: one signal into the process's
// queue, dropped while one is pending.
void noteLinkChange();

}  // namespace internal

}  // namespace pelmor::nic
