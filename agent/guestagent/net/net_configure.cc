#include "agent/guestagent/net/net_configure.h"

#include <string_view>
#include <vector>

#include "agent/guestagent/net/net_values.h"
#include "base/envfile.h"
#include "base/quote.h"

namespace pelmor::guestagent {

namespace {

using internal::validInterfaceName;
using internal::validIPv4;
using internal::validIPv4Prefix;
using internal::validMAC;
using internal::validPodPool;

// The address part of "a.b.c.d/n".
std::string_view addressOf(std::string_view cidr) { return cidr.substr(0, cidr.find('/')); }

// The service address that the address scripts hold now, or "" when none is recorded.
std::string liveServiceAddress(Executor& executor) {
  base::Result<std::string> live = executor.ReadFile(kVipLivePath);
  if (!live) return "";
  return base::ParseEnv(*live, base::DuplicateKeys::kLastWins).Get("VIP_ADDR").value_or("");
}

std::string promoteSecondariesPath(std::string_view dev) {
  return "/proc/sys/net/ipv4/conf/" + std::string(dev) + "/promote_secondaries";
}

std::string arpIgnorePath(std::string_view dev) {
  return "/proc/sys/net/ipv4/conf/" + std::string(dev) + "/arp_ignore";
}

base::Status systemLink(Executor& executor, const RunCheckedFunc& run,
                        const NetConfigureRequest& r) {
  if (auto done = run("ip", {"addr", "replace", r.cidr, "dev", r.dev}); !done) return done;
  if (base::Result<std::vector<std::string>> addrs = executor.IPv4Addrs(r.dev); addrs) {
    // When the service address sits on the system link, it is the one other address that must
    // stay: dropping it would take a serving node off its address until the chain restarts.
    const std::string live = liveServiceAddress(executor);
    std::vector<std::string> stale;
    for (const std::string& addr : *addrs) {
      if (addr == r.cidr) continue;
      if (!live.empty() && addressOf(addr) == addressOf(live)) continue;
      stale.push_back(addr);
    }
    // Without promotion the kernel drops every secondary address of a subnet with its primary,
    // so removing an old primary would take the address just set and the service address too.
    // systemd turns promotion on by default; a kernel that refuses it is left as it is.
    if (!stale.empty()) {
      (void)executor.WriteFile(promoteSecondariesPath(r.dev), "1\n");
    }
    for (const std::string& addr : stale) {
      if (auto done = run("ip", {"addr", "del", addr, "dev", r.dev}); !done) return done;
    }
  }
  return run("ip", {"link", "set", "dev", r.dev, "up"});
}

base::Status privateLink(const RunCheckedFunc& run, const NetConfigureRequest& r) {
  if (auto done = run("ip", {"link", "set", "dev", r.priv_dev, "up"}); !done) return done;
  if (!r.priv_cidr.empty()) {
    if (auto done = run("ip", {"addr", "replace", r.priv_cidr, "dev", r.priv_dev}); !done) {
      return done;
    }
  }
  if (!r.priv_host_mac.empty()) {
    if (auto done = run("ip", {"neigh", "replace", r.priv_host_ip, "lladdr", r.priv_host_mac, "dev",
                               r.priv_dev, "nud", "permanent"});
        !done) {
      return done;
    }
  }
  return run("ip", {"route", "replace", r.priv_host_ip + "/32", "dev", r.priv_dev});
}

base::Status serviceDevice(const base::Context& ctx, Executor& executor, const RunCheckedFunc& run,
                           const NetConfigureRequest& r) {
  if (auto done = run("ip", {"link", "set", "dev", r.vip_parent, "up"}); !done) return done;
  base::Status made;
  if (!executor.Run(ctx, "ip", {"link", "show", "dev", r.vip_dev}).ok()) {
    std::vector<std::string> add{"link", "add", r.vip_dev, "link", r.vip_parent};
    if (!r.vip_mac.empty()) add.insert(add.end(), {"address", r.vip_mac});
    add.insert(add.end(), {"type", "macvlan", "mode", "bridge"});
    made = run("ip", add);
  } else if (!r.vip_mac.empty()) {
    made = run("ip", {"link", "set", "dev", r.vip_dev, "address", r.vip_mac});
  }
  if (!made) return made;
  // Both links see every ARP request of the LAN. Each answers only for its own addresses: left to
  // the kernel's default, the parent answers for the service address with the node's own MAC,
  // and the household ties the flock's address to one node's hardware, where a peer taking over
  // the flock's MAC cannot follow it.
  for (const std::string& dev : {r.vip_parent, r.vip_dev}) {
    if (auto done = executor.WriteFile(arpIgnorePath(dev), "1\n"); !done) return done;
  }
  return {};
}

}  // namespace

base::Status NetConfigure(const base::Context& ctx, Executor& executor,
                          const RunCheckedFunc& run_checked, const NetConfigureRequest& request) {
  if (auto checked = internal::checkNetConfigure(request); !checked) return checked;
  const NetConfigureRequest& r = request;
  if (!r.dev.empty() && !r.cidr.empty()) {
    if (auto done = systemLink(executor, run_checked, r); !done) return done;
  }
  if (!r.pod_subnet.empty()) {
    if (auto written = executor.ReplaceFile(kPodSubnetPath, r.pod_subnet + "\n", kRunFileMode);
        !written) {
      return written;
    }
  }
  if (!r.priv_dev.empty() && !r.priv_host_ip.empty()) {
    if (auto done = privateLink(run_checked, r); !done) return done;
  }
  if (!r.vip_parent.empty() && !r.vip_dev.empty()) {
    if (auto done = serviceDevice(ctx, executor, run_checked, r); !done) return done;
  }
  // No line leaves the last written settings in force.
  std::string env = internal::vipEnvText(r);
  if (env.empty()) return {};
  return executor.ReplaceFile(kVipEnvPath, env, kRunFileMode);
}

namespace internal {

base::Status checkNetConfigure(const NetConfigureRequest& r) {
  struct Field {
    std::string_view key;
    const std::string& value;
    bool (*valid)(std::string_view);
  };
  const Field fields[] = {
      {"dev", r.dev, &validInterfaceName},
      {"cidr", r.cidr, &validIPv4Prefix},
      {"vip_dev", r.vip_dev, &validInterfaceName},
      {"vip_addr", r.vip_addr, &validIPv4Prefix},
      {"priv_dev", r.priv_dev, &validInterfaceName},
      {"priv_cidr", r.priv_cidr, &validIPv4Prefix},
      {"priv_host_ip", r.priv_host_ip, &validIPv4},
      {"priv_host_mac", r.priv_host_mac, &validMAC},
      {"pod_subnet", r.pod_subnet, &validPodPool},
      {"vip_parent", r.vip_parent, &validInterfaceName},
      {"vip_mac", r.vip_mac, &validMAC},
      {"vip_router", r.vip_router, &validIPv4},
  };
  for (const Field& field : fields) {
    if (!field.value.empty() && !field.valid(field.value)) {
      return base::Fail(
          base::Errorf("net.configure: bad {} {}", field.key, base::Quote(field.value)));
    }
  }
  return {};
}

std::string vipEnvText(const NetConfigureRequest& r) {
  std::string env;
  auto line = [&env](std::string_view key, std::string_view value) {
    env.append(key).append("=").append(value).append("\n");
  };
  const bool vip = !r.vip_dev.empty();
  if (vip) line("VIP_DEV", r.vip_dev);
  if (vip && !r.dev.empty()) line("SYSTEM_DEV", r.dev);
  if (vip && !r.vip_mac.empty()) line("VIP_MAC", r.vip_mac);
  if (!r.vip_addr.empty()) line("VIP_ADDR", r.vip_addr);
  if (vip && r.vip_lease) line("VIP_LEASE", "host");
  if (vip && !r.vip_router.empty()) line("VIP_ROUTER", r.vip_router);
  return env;
}

}  // namespace internal

}  // namespace pelmor::guestagent
