// The platform's network layer as one table in memory: the reads answer from it, the changes edit
// it as Windows would (a new bridge takes its members' IP, a bridge whose last member left goes
// away), and the host link commands as Linux would (a TAP or macvtap made, joined, addressed) and
// are recorded as lines ("CreateBridge {m} {t}"), and any change can be made to fail.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/nic/adapter_inventory.h"
#include "agent/nic/link_tool.h"

namespace pelmor::testing {

class FakeNetwork final : public nic::AdapterInventory, public nic::LinkTool {
 public:
  // Adds an adapter (its index given or the next free one); hardware adapters count for default
  // routes and swaps.
  nic::Adapter& Add(nic::Adapter adapter, bool hardware = true, uint64_t speed = 0);
  // A bridge adapter over `members`, as Windows shows one: IP on the bridge, none on its members.
  nic::Adapter& AddBridge(const std::string& name, const std::vector<std::string>& members);
  void Remove(const std::string& name);
  nic::Adapter* Find(const std::string& name);
  void AddRoute4(const std::string& dev, const std::string& dst, const std::string& hop,
                 uint32_t metric);
  void SetInterfaceMetric(const std::string& dev, uint32_t metric);
  void SetPrefixes(const std::string& dev, const std::vector<std::string>& cidrs);
  void SetNeighbour(const std::string& ip, const std::string& mac);
  // The advanced settings of the adapter with this name, by keyword.
  void SetSettings(const std::string& name, std::map<std::string, std::string> settings);
  std::map<std::string, std::string> Settings(const std::string& name);
  // Ordinary adapters listed apart from the inventory (by default the real ones).
  void SetOrdinary(std::vector<nic::Adapter> adapters);

  // The bridge command lacks these words; the process runs in session 0.
  std::set<std::string> lacks;
  bool session_zero = false;
  // A change whose line starts with this prefix fails with the error (once each).
  void FailOn(std::string prefix, base::Error error);
  // Runs inside each verb of the Network Connections folder before it acts (a latch, say).
  std::function<void(const std::string& verb)> verb_hook;
  // The changes asked for, in order, as lines.
  std::vector<std::string> Changes() const;

  // Posts one change signal, as the system does (dropped while one is pending).
  void NotifyLinkChange();
  // The answers of the `ip` tool by its arguments joined with blanks ("" for any other); the
  // namespaces that exist; whether only a bridge can be built (as on Windows).
  std::map<std::string, std::string> ip_outputs;
  std::set<std::string> namespaces;
  bool bridge_only = false;

  // LinkChanges fails with this error when set.
  std::optional<base::Error> link_changes_error;

  // AdapterInventory.
  std::vector<nic::Adapter> Adapters() override;
  std::vector<nic::Adapter> OrdinaryAdapters() override;
  std::vector<nic::StackRow> Stack() override;
  bool IsBridgeDevice(const nic::Adapter& adapter) override;
  bool IsHardware(const nic::Adapter& adapter) override;
  uint64_t SpeedOf(const nic::Adapter& adapter) override;
  std::vector<nic::IPv4Prefix> Prefixes4(const nic::Adapter& adapter) override;
  std::vector<nic::Route4> Routes4() override;
  uint32_t InterfaceMetric(uint32_t index) override;
  std::string NeighbourMAC(const base::Context& ctx, const nic::Adapter& dev,
                           const nic::IPv4& ip) override;
  base::Result<std::shared_ptr<nic::LinkChangeQueue>> LinkChanges() override;

  // LinkTool.
  base::Status LinkUp(const base::Context& ctx, const std::string& dev) override;
  base::Status AddAddr(const base::Context& ctx, const nic::Addr& addr) override;
  base::Status AddRoute(const base::Context& ctx, const nic::Route& route) override;
  base::Status CreateTap(const base::Context& ctx, const std::string& dev) override;
  base::Status JoinBridge(const base::Context& ctx, const std::string& dev,
                          const std::string& bridge) override;
  base::Status CreateMacvtap(const base::Context& ctx, const std::string& dev,
                             const std::string& parent) override;
  base::Status CreateIpvtap(const base::Context& ctx, const std::string& dev,
                            const std::string& parent, const std::string& ns) override;
  base::Status DeleteLink(const base::Context& ctx, const std::string& dev) override;
  base::Result<std::string> Ip(const base::Context& ctx, std::vector<std::string> args) override;
  bool NamespaceExists(const std::string& ns) override;
  base::Status SubstrateBuildable(const std::string& parent, bool bridge) override;
  base::Status CreateBridge(const base::Context& ctx, const std::string& member_guid,
                            const std::string& tap_guid) override;
  base::Status AddToBridge(const base::Context& ctx, const std::string& name,
                           const std::string& bridge_guid) override;
  base::Status RemoveFromBridge(const base::Context& ctx, const std::string& name,
                                const std::string& bridge_guid) override;
  base::Status DestroyBridge(const base::Context& ctx, const std::string& bridge_guid) override;
  bool Lacks(std::string_view word) override;
  bool SessionZero() override { return session_zero; }
  base::Status InvokeVerb(const std::string& verb, const std::vector<std::string>& names) override;
  base::Result<std::string> ReadSetting(const base::Context& ctx, const std::string& name,
                                        const std::string& keyword) override;
  base::Status SettingOff(const base::Context& ctx, const std::string& name,
                          const std::string& keyword) override;
  base::Status SetSetting(const base::Context& ctx, const std::string& name,
                          const std::string& keyword, const std::string& value) override;
  base::Status Rename(const base::Context& ctx, const std::string& name,
                      const std::string& new_name) override;
  base::Status PinMAC(const base::Context& ctx, const std::string& name,
                      const std::string& mac) override;
  base::Status RemoveDevice(const base::Context& ctx, const std::string& name) override;

 private:
  // Records the change and answers whether a scripted failure ends it.
  base::Status change(const std::string& line);
  nic::Adapter* findLocked(const std::string& name);
  nic::Adapter* findGUIDLocked(const std::string& guid);
  void joinLocked(nic::Adapter& bridge, nic::Adapter& member);
  void leaveLocked(nic::Adapter& member);
  base::Status removeFromBridge(const std::string& name);
  nic::Adapter& newBridgeLocked(const std::string& name);

  mutable std::recursive_mutex mutex_;
  std::vector<nic::Adapter> adapters_;
  std::vector<nic::StackRow> rows_;
  std::set<uint32_t> bridges_, hardware_;
  std::map<uint32_t, uint64_t> speeds_;
  std::map<uint32_t, uint32_t> metrics_;
  std::map<std::string, std::vector<nic::IPv4Prefix>> prefixes_;  // by adapter name
  std::vector<nic::Route4> routes_;
  std::map<std::string, std::string> neighbours_;
  std::map<std::string, std::map<std::string, std::string>> settings_;  // by guid
  std::optional<std::vector<nic::Adapter>> ordinary_;
  std::vector<std::pair<std::string, base::Error>> failures_;
  std::vector<std::string> changes_;
  std::shared_ptr<nic::LinkChangeQueue> link_changes_ = std::make_shared<nic::LinkChangeQueue>(1);
  uint32_t next_index_ = 1;
};

}  // namespace pelmor::testing
