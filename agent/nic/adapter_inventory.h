// The reading side of the platform's network layer: adapters, the interface stack, IPv4
// addresses, routes and neighbours, read afresh on every call. A call that cannot read the system
// answers "none" (an empty list, false, 0, ""), never an error; only the change notification can
// fail. Windows answers from the IP Helper and the registry, Linux over rtnetlink.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent/nic/adapter.h"
#include "agent/nic/ipv4.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mailbox.h"

namespace pelmor::nic {

// One row of the IPv4 forwarding table.
struct Route4 {
  uint32_t index = 0;  // the interface the route goes out of
  IPv4Prefix dst;
  IPv4 next_hop;        // 0.0.0.0 for an on-link route
  uint32_t metric = 0;  // the route's own metric, without the interface's
};

// Some IP interface changed. The queue holds at most one pending signal.
struct LinkChange {};
using LinkChangeQueue = base::Mailbox<LinkChange>;

class AdapterInventory {
 public:
  virtual ~AdapterInventory() = default;

  // Every interface (hidden and filter interfaces included), in the system's order.
  virtual std::vector<Adapter> Adapters() = 0;
  // The ordinary interfaces, as the system lists them to users (no hidden or filter ones).
  virtual std::vector<Adapter> OrdinaryAdapters() = 0;
  virtual std::vector<StackRow> Stack() = 0;
  // Both on one read, where the platform can.
  struct Snapshot {
    std::vector<Adapter> adapters;
    std::vector<StackRow> stack;
  };
  virtual Snapshot AdaptersAndStack() { return {Adapters(), Stack()}; }
  // The adapter is a network bridge, told by its driver, never by its name.
  virtual bool IsBridgeDevice(const Adapter& adapter) = 0;
  // The adapters take the values the inventory listed.
  virtual bool IsHardware(const Adapter& adapter) = 0;
  // Bits per second; 0 when unreadable.
  virtual uint64_t SpeedOf(const Adapter& adapter) = 0;
  // The adapter's IPv4 addresses with their prefixes, in the system's order.
  virtual std::vector<IPv4Prefix> Prefixes4(const Adapter& adapter) = 0;
  virtual std::vector<Route4> Routes4() = 0;
  // The interface's metric, added to each route's own; 0 when unreadable.
  virtual uint32_t InterfaceMetric(uint32_t index) = 0;
  // The neighbour's hardware address as colon-separated lower-case pairs, or "": from the
  // neighbour table, or by asking the LAN.
  virtual std::string NeighbourMAC(const base::Context& ctx, const Adapter& dev,
                                   const IPv4& ip) = 0;
  // The process's one queue of interface-change signals; the registration is made once and its
  // failure kept.
  virtual base::Result<std::shared_ptr<LinkChangeQueue>> LinkChanges() = 0;
};

}  // namespace pelmor::nic
