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
#include "base/task_group.h"

namespace pelmor::nic {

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
  bool IsBridgeDevice(const Adapter& adapter) override;
  bool IsHardware(uint32_t index) override;
  uint64_t SpeedOf(uint32_t index) override;
  std::vector<IPv4Prefix> Prefixes4(const std::string& name) override;
  std::vector<Route4> Routes4() override;
  uint32_t InterfaceMetric(uint32_t) override { return 0; }
  std::string NeighbourMAC(const base::Context& ctx, const std::string& dev,
                           const IPv4& ip) override;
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
  std::optional<Link> linkByIndex(uint32_t index);
  std::optional<Link> linkByName(const std::string& name);

  LinuxInventoryOptions options_;
  std::once_flag link_once_;
  base::Result<std::shared_ptr<LinkChangeQueue>> link_changes_;
  base::TaskGroup watch_;  // last: stopped and joined first
};

}  // namespace pelmor::nic
