// The adapter inventory of a Linux host, read in-process over rtnetlink (a spawn of `ip` per
// question would cost tens of times more). An interface's friendly name is its alias (Linux
// refuses "Pelmor bridge" as an interface name), else its interface name; its `guid` is the
// interface name, stable unlike the index; `desc` is its link kind. Wi-Fi and speed come from
// sysfs, which shows the namespace it was mounted in (`ip netns exec` mounts the namespace's own).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/nic/adapter_inventory.h"
#include "agent/nic/netlink.h"
#include "base/task_group.h"

namespace pelmor::nic {

// One IPv4 address of an interface.
struct Address4 {
  uint32_t index = 0;
  IPv4Prefix prefix;
  bool permanent = false;
};

struct LinuxInventoryOptions {
  // Link kinds that count as hardware besides interfaces without one (tests use "veth").
  std::set<std::string> hardware_kinds;
  std::string sysfs_net = "/sys/class/net";
};

class LinuxInventory final : public AdapterInventory {
 public:
  explicit LinuxInventory(LinuxInventoryOptions options = {});
  ~LinuxInventory() override;

  std::vector<Adapter> Adapters() override;
  std::vector<Adapter> OrdinaryAdapters() override { return Adapters(); }
  std::vector<StackRow> Stack() override;
  Snapshot AdaptersAndStack() override;
  bool IsBridgeDevice(const Adapter& adapter) override;
  // From the link kind the inventory listed (`desc`), without another read.
  bool IsHardware(const Adapter& adapter) override;
  uint64_t SpeedOf(const Adapter& adapter) override;
  std::vector<IPv4Prefix> Prefixes4(const Adapter& adapter) override;
  std::vector<Route4> Routes4() override;
  uint32_t InterfaceMetric(uint32_t) override { return 0; }
  std::string NeighbourMAC(const base::Context& ctx, const Adapter& dev, const IPv4& ip) override;
  base::Result<std::shared_ptr<LinkChangeQueue>> LinkChanges() override;

  // One link as the kernel lists it.
  struct Link {
    Adapter adapter;
    std::string ifname;
    std::string kind;
    uint32_t master = 0;
    uint32_t lower = 0;  // the link a stacked device (vlan, macvlan) sits on
  };
  std::vector<Link> Links();
  // The interface name behind a friendly name, or "".
  std::string InterfaceName(const std::string& name);

 private:
  std::optional<Link> linkByName(const std::string& name);

  std::vector<Adapter> withLeases(std::vector<Link>& links);
  static std::vector<StackRow> stackOf(const std::vector<Link>& links);
  std::vector<Address4> addresses4();

  LinuxInventoryOptions options_;
  // One socket serves every question: the inventory answers for the namespace it was first used
  // in.
  internal::NetlinkSocket netlink_;
  std::once_flag link_once_;
  base::Result<std::shared_ptr<LinkChangeQueue>> link_changes_;
  base::TaskGroup watch_;  // last: stopped and joined first
};

}  // namespace pelmor::nic
