// The keeper of the flock's service address when the household named none: leased from the
// household router by DHCP under the flock's service MAC, recorded in vip-lease.json, confirmed
// at bring-up, renewed before it runs out, probed with the guest's link silenced when the router
// goes quiet past its end, and given up (the guest restarted on a new one) when the router hands
// out something else or the PC is on another network. A refusal by the router is said in words
// the household can act on.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/nic/dhcp.h"
#include "agent/nic/spec.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "base/log.h"
#include "base/time.h"
#include "shared/notify/alert.h"

namespace pelmor::host {

class ActLane;

// The three DHCP operations the leaser needs, so that a fake router can stand in.
class dhcpAsker {
 public:
  virtual ~dhcpAsker() = default;
  virtual base::Result<nic::DHCPLease> Discover(const base::Context& ctx,
                                                const nic::IPv4& hint) = 0;
  virtual base::Result<nic::DHCPLease> Reboot(const base::Context& ctx, const nic::IPv4& addr) = 0;
  virtual base::Result<nic::DHCPLease> Request(const base::Context& ctx,
                                               const nic::DHCPLease& offer) = 0;
};

// The file vip-lease.json: the lease held.
struct leaseRecord {
  std::string addr;  // "192.168.1.50/24"
  base::OffsetTime renew;
  base::OffsetTime until;
  bool held() const { return !addr.empty(); }
};
PELMOR_JSON_FIELDS(leaseRecord, (addr, "addr"), (renew, "renew"), (until, "until"));

// The leaser's waits, shortened by tests.
struct LeaseTiming {
  base::Duration retry_silent = std::chrono::seconds(60);
  base::Duration retry_refused = std::chrono::seconds(120);
  base::Duration min_renew = std::chrono::seconds(30);
  base::Duration probe_every = std::chrono::minutes(10);
  base::Duration idle = std::chrono::seconds(120);    // the loop's wait with nothing held
  base::Duration shortest = std::chrono::seconds(1);  // the loop's shortest wait
  base::Duration restore_bound = std::chrono::seconds(5);
};

// What the leaser reaches beyond itself.
struct VIPLeaserDeps {
  std::string path;             // vip-lease.json
  std::string mac;              // the service MAC, "52:54:00:1a:2b:3c"
  std::string node;             // the host's own address on the private link; never a LAN address
  std::function<bool()> named;  // a service address is configured now
  // The transport behind the DHCP client built for the current network.
  std::function<std::unique_ptr<dhcpAsker>(const nic::DHCPClient&)> asker;
  std::function<std::vector<std::string>(const std::string& dev)> host_addrs;
  std::function<std::string(const std::string& dev)> prefix;  // "24", or ""
  std::function<bool(const base::Context&, const std::string& dev)> gateway;
  std::function<base::Status(const base::Context&, bool on)> quiet;
  std::function<bool(const std::string& dev)> carrier;
  base::Clock* clock = &base::RealClock();
  // The local zone's offset at an instant, for the file's times.
  std::function<int(base::Time)> offset = [](base::Time) { return 0; };
  LeaseTiming timing = {};
};

class vipLeaser {
 public:
  // No leaser without a MAC that parses or without a lease file path.
  static std::unique_ptr<vipLeaser> Make(VIPLeaserDeps deps);

  // The service address for the guest being brought up ("" when inactive or nothing was had);
  // `fresh` is false for an adopted guest.
  std::string acquire(const base::Context& ctx, bool fresh, const base::Logf& logf,
                      const nic::Spec& spec);
  bool active() const;
  bool refused() const;
  // The reason and the fix; both empty when not refused.
  std::pair<std::string, std::string> refusal() const;
  // Forgets the refusal: the household named a service address.
  void clear();

  // The renewal loop; returns when `ctx` ends.
  void run(const base::Context& ctx, const base::Logf& logf);
  // One pass of the observe loop: the link watch, the refusal alert and a restart asked for.
  // `reboot` restarts the guest (none: the guest cannot be restarted from here).
  void tick(const base::Context& ctx, ActLane* acts,
            const std::function<base::Status(const base::Context&)>& reboot, notify::Notifier* n,
            const base::Logf& logf);
  // Renew at once (the link came back).
  void askNow();

  // Used inside the folder and by its tests.
  explicit vipLeaser(VIPLeaserDeps deps, std::string mac_bytes);
  nic::DHCPClient wire() const;
  base::Time due() const;
  void renew(const base::Context& ctx, const base::Logf& logf);
  void watch();
  leaseRecord held() const;
  base::Time retryAt() const;
  bool relaunchAsked() const;
  void setRetry(base::Time t);

 private:
  bool activeLocked() const;
  base::Result<std::string> keep(const base::Context& ctx, const base::Logf& logf,
                                 const leaseRecord& rec);
  std::string discover(const base::Context& ctx, const base::Logf& logf);
  bool moved(const leaseRecord& rec, const base::Logf& logf) const;
  void probe(const base::Context& ctx, const base::Logf& logf, const leaseRecord& rec);
  leaseRecord record(const nic::DHCPLease& lease) const;
  void store(const leaseRecord& rec, const base::Logf& logf);
  void refuse(const std::string& cause, const base::Logf& logf);
  nic::IPv4 hint() const;
  std::string parent() const;
  std::vector<std::string> lanAddrs(const std::string& dev) const;
  base::Time now() const { return deps_.clock->Now(); }

  VIPLeaserDeps deps_;
  std::string mac_bytes_;
  std::mutex ex_;  // one router conversation at a time; taken before mu_
  mutable std::mutex mu_;
  std::condition_variable woken_;
  bool wake_ = false;  // one pending nudge of the loop
  nic::Spec spec_;
  leaseRecord rec_;
  base::Time retry_ = base::kZeroTime;
  std::string why_;
  bool relaunch_ = false;
  bool alerted_ = false;
  base::Time probed_ = base::kZeroTime;  // under ex_
  bool seen_ = false, link_was_ = false;
  std::string host_was_;
};

// The server identifier as text; "invalid IP" when the reply carried none.
std::string leaseServer(const nic::DHCPLease& lease);
// "pelmor-" and the MAC's last three bytes as six lower-case hexadecimal digits.
std::string leaseHostname(const std::string& mac_bytes);

}  // namespace pelmor::host
