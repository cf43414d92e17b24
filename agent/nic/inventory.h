// The questions the host agent asks about single adapters, each answered from a fresh read of
// the platform (nothing is cached, so answers follow adapter changes at once): existence, carrier,
// Wi-Fi, lease, bridges and their members, the TAP adapter, default routes and gateways.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/nic/adapter.h"
#include "agent/nic/adapter_inventory.h"
#include "agent/nic/link_tool.h"
#include "base/context.h"

namespace pelmor::nic {

// A bridge's physical member.
struct MemberInfo {
  std::string name;  // "" when the bridge has none
  uint64_t speed = 0;
  bool up = false;
  friend bool operator==(const MemberInfo&, const MemberInfo&) = default;
};

// What to do with a device that selection found.
struct AsMember {
  std::string device;   // the device to use
  std::string swap_in;  // the adapter to swap into kBridgeName, or ""
  friend bool operator==(const AsMember&, const AsMember&) = default;
};

// The physical device under a parent.
struct UplinkInfo {
  std::string device;
  bool bridged = false;
  friend bool operator==(const UplinkInfo&, const UplinkInfo&) = default;
};

// The best default route of one interface.
struct DefaultRouteRow {
  uint32_t index = 0;
  IPv4 hop;
  uint32_t metric = 0;  // effective: the route's and the interface's
};

// One default route offered to the ranking.
struct DefaultCandidate {
  std::string dev;
  uint64_t metric = 0;
  bool carrier = false;
};

class Inventory {
 public:
  // `platform` outlives this.
  explicit Inventory(AdapterInventory& platform) : platform_(&platform) {}

  AdapterInventory& platform() const { return *platform_; }

  bool Exists(const std::string& name) const;
  bool Carrier(const std::string& name) const { return up(name); }
  bool Wireless(const std::string& name) const;
  bool Leased(const std::string& name) const;
  bool IsBridge(const std::string& name) const;
  std::string ParentOf(const std::string& name) const { return master(name); }
  MemberInfo Member(const std::string& bridge) const;
  uint64_t Speed(const std::string& name) const;
  bool TapInstalled() const;
  std::string Settling() const;
  UplinkInfo Uplink(const std::string& parent) const;
  // The device of the machine's best default route; `preferred` is handed on by selection and
  // not used here.
  std::string DefaultRoute(const std::string& preferred) const;

  // Used by the folder's own operations.
  std::vector<Adapter> adapters() const { return platform_->Adapters(); }
  std::vector<StackRow> stack() const { return platform_->Stack(); }
  bool up(const std::string& name) const;
  bool isHardware(const Adapter& adapter) const { return platform_->IsHardware(adapter); }
  bool isBridge(const Adapter& adapter) const { return platform_->IsBridgeDevice(adapter); }
  std::string master(const std::string& name) const;
  bool built(const std::string& tap) const;
  AsMember asMember(const std::string& name) const;
  std::optional<DefaultRouteRow> bestDefault(uint32_t index) const;
  std::string defaultGateway(const std::string& name) const;
  std::string neighbourMAC(const base::Context& ctx, const std::string& dev,
                           const std::string& ip) const;
  std::vector<IPv4Prefix> prefixes4(const std::string& name) const;
  // The same for an adapter already looked up.
  std::string gatewayOf(const Adapter& adapter) const;
  std::string neighbourOf(const base::Context& ctx, const Adapter& dev,
                          const std::string& ip) const;
  std::vector<IPv4Prefix> prefixesOf(const Adapter& adapter) const {
    return platform_->Prefixes4(adapter);
  }
  bool hasRoute(const Route& route) const;

 private:
  // The bridge's member on one read of the adapters and the stack.
  MemberInfo memberIn(const std::vector<Adapter>& list, const std::vector<StackRow>& rows,
                      const std::string& bridge) const;

  AdapterInventory* platform_;
};

// Lookups on one inventory read.
const Adapter* byName(const std::vector<Adapter>& list, const std::string& name);
const Adapter* byIndex(const std::vector<Adapter>& list, uint32_t index);
// The first real adapter whose guid equals `guid`, ignoring case.
const Adapter* byGUID(const std::vector<Adapter>& list, const std::string& guid);
// Breadth-first upwards from `start`; `visit` answers whether to stop.
void walk(const std::vector<StackRow>& rows, uint32_t start,
          const std::function<bool(uint32_t)>& visit);
// The first IP-bound named adapter stacked above `name`; "" for an absent or IP-bound adapter.
std::string masterIn(const std::vector<Adapter>& list, const std::vector<StackRow>& rows,
                     const std::string& name);
// The candidate with the lowest metric that has carrier; a tie goes to `preferred`, else to the
// earlier one.
std::string rankDefaults(const std::vector<DefaultCandidate>& candidates,
                         const std::string& preferred);
// ASCII letters compared ignoring case, as GUIDs and hardware addresses are.
bool equalFold(std::string_view a, std::string_view b);
// "aa:bb:cc:dd:ee:ff" for "aabbccddeeff".
std::string colonMAC(const std::string& mac);

}  // namespace pelmor::nic
