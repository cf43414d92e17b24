/*
 * Reads links, addresses, routes and neighbours from the Linux kernel through rtnetlink dumps,
 * with sysfs supplying link speed and Wi-Fi detection. Links is the base: one dump gives each
 * device's Adapter together with its master and lower indexes, from which stackOf builds the stack
 * rows, while withLeases adds what a second dump of addresses tells. The adapter's `guid` holds
 * the kernel's interface name and `desc` its link kind, and later sysfs lookups and bridge or
 * hardware tests depend on that. LinkChanges stands apart: it starts a background watcher with its
 * own socket, which signals that something changed without saying what.
 */
#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <linux/if_tun.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <poll.h>

#include <filesystem>

#include "agent/nic/arp_request.h"
#include "agent/nic/inventory.h"
#include "agent/nic/linux_inventory.h"
#include "agent/nic/netlink.h"
#include "base/parse_int.h"
#include "base/read_file.h"
#include "base/strings.h"

namespace pelmor::nic {

using internal::attrHex;
using internal::attrString;
using internal::parseAttrs;
using internal::parseNested;

namespace {

// Kinds whose IFLA_LINK names the device they are stacked on (a veth's names its peer instead).
const std::set<std::string> kStackedKinds{"vlan", "macvlan", "macvtap", "ipvlan", "ipvtap"};

// A missing attribute, or one that is not four bytes long, gives the default IPv4. Routes4 relies
// on this, since the kernel sends no RTA_DST for a default route and no RTA_GATEWAY for an on-link
// one.
IPv4 ipFrom(const nlattr* attr) {
  IPv4 ip;
  if (attr != nullptr && mnl_attr_get_payload_len(attr) == 4) {
    std::memcpy(ip.bytes.data(), mnl_attr_get_payload(attr), 4);
  }
  return ip;
}

}  // namespace

std::vector<Address4> LinuxInventory::addresses4() {
  std::vector<Address4> out;
  ifaddrmsg header{};
  header.ifa_family = AF_INET;
  netlink_.Dump(RTM_GETADDR, &header, sizeof header, [&](const nlmsghdr* message) {
    if (message->nlmsg_type != RTM_NEWADDR) return;
    const auto* ifa = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(message));
    if (ifa->ifa_family != AF_INET) return;
    const nlattr* at[IFA_MAX + 1] = {};
    parseAttrs(
        message, sizeof *ifa, at,
        {{IFA_LOCAL, MNL_TYPE_BINARY}, {IFA_ADDRESS, MNL_TYPE_BINARY}, {IFA_FLAGS, MNL_TYPE_U32}});
    // On a point-to-point link IFA_ADDRESS is the peer's address and IFA_LOCAL our own, so
    // IFA_LOCAL goes first.
    const nlattr* local = at[IFA_LOCAL] != nullptr ? at[IFA_LOCAL] : at[IFA_ADDRESS];
    if (local == nullptr || mnl_attr_get_payload_len(local) != 4) return;
    // The header's flag field has only 8 bits; IFA_FLAGS carries the full 32 when the kernel sends
    // it.
    uint32_t flags = at[IFA_FLAGS] != nullptr ? mnl_attr_get_u32(at[IFA_FLAGS]) : ifa->ifa_flags;
    out.push_back(
        {ifa->ifa_index, {ipFrom(local), ifa->ifa_prefixlen}, (flags & IFA_F_PERMANENT) != 0});
  });
  return out;
}

namespace {

bool isWireless(const std::string& sysfs, const std::string& ifname) {
  std::error_code ec;
  // The error_code overloads report a failed lookup as false instead of throwing.
  return std::filesystem::exists(sysfs + "/" + ifname + "/wireless", ec) ||
         std::filesystem::exists(sysfs + "/" + ifname + "/phy80211", ec);
}

}  // namespace

LinuxInventory::LinuxInventory(LinuxInventoryOptions options) : options_(std::move(options)) {}

// The watcher started by LinkChanges tests its stop token between polls, so an idle one notices
// the request within about 100 ms.
LinuxInventory::~LinuxInventory() { watch_.RequestStop(); }

std::vector<LinuxInventory::Link> LinuxInventory::Links() {
  std::vector<Link> links;
  ifinfomsg header{};
  header.ifi_family = AF_UNSPEC;
  // Without the counters, which the kernel would otherwise sum for every link and CPU.
  netlink_.Dump(
      RTM_GETLINK, &header, sizeof header,
      [&](const nlmsghdr* message) {
        if (message->nlmsg_type != RTM_NEWLINK) return;
        const auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(message));
        const nlattr* at[IFLA_MAX + 1] = {};
        parseAttrs(message, sizeof *ifi, at,
                   {{IFLA_IFNAME, MNL_TYPE_NUL_STRING},
                    {IFLA_IFALIAS, MNL_TYPE_NUL_STRING},
                    {IFLA_ADDRESS, MNL_TYPE_BINARY},
                    {IFLA_MASTER, MNL_TYPE_U32},
                    {IFLA_LINK, MNL_TYPE_U32},
                    {IFLA_LINK_NETNSID, MNL_TYPE_U32},
                    {IFLA_LINKINFO, MNL_TYPE_NESTED}});
        Link link;
        link.ifname = attrString(at[IFLA_IFNAME]);
        if (at[IFLA_LINKINFO] != nullptr) {
          const nlattr* info[IFLA_INFO_MAX + 1] = {};
          parseNested(at[IFLA_LINKINFO], info,
                      {{IFLA_INFO_KIND, MNL_TYPE_NUL_STRING}, {IFLA_INFO_DATA, MNL_TYPE_NESTED}});
          link.kind = attrString(info[IFLA_INFO_KIND]);
          if (link.kind == "tun" && info[IFLA_INFO_DATA] != nullptr) {
            const nlattr* tun[IFLA_TUN_MAX + 1] = {};
            parseNested(info[IFLA_INFO_DATA], tun, {{IFLA_TUN_TYPE, MNL_TYPE_U8}});
            // The tun driver reports one kind, "tun", for both modes; the type attribute tells a
            // TAP device from a layer 3 TUN.
            link.adapter.tap =
                tun[IFLA_TUN_TYPE] != nullptr && mnl_attr_get_u8(tun[IFLA_TUN_TYPE]) == IFF_TAP;
          }
        }
        link.master = at[IFLA_MASTER] != nullptr ? mnl_attr_get_u32(at[IFLA_MASTER]) : 0;
        // With IFLA_LINK_NETNSID present, the lower device lives in another network namespace,
        // where the same index means a different device, so the link is not recorded.
        if (at[IFLA_LINK] != nullptr && at[IFLA_LINK_NETNSID] == nullptr &&
            kStackedKinds.contains(link.kind)) {
          link.lower = mnl_attr_get_u32(at[IFLA_LINK]);
        }
        Adapter& a = link.adapter;
        a.index = static_cast<uint32_t>(ifi->ifi_index);
        std::string alias = attrString(at[IFLA_IFALIAS]);
        // The alias, when set, becomes the name the rest of the agent uses. An eth0 with alias
        // "lan" is found as "lan", while `guid` stays "eth0" for sysfs paths.
        a.name = alias.empty() ? link.ifname : alias;
        a.guid = link.ifname;
        a.desc = link.kind;
        a.mac = attrHex(at[IFLA_ADDRESS]);
        // IFF_UP is the administrative state and IFF_LOWER_UP the carrier; an enabled port with
        // its cable pulled has just the first and counts as down.
        a.up = (ifi->ifi_flags & IFF_UP) != 0 && (ifi->ifi_flags & IFF_LOWER_UP) != 0;
        // A device with a master, such as a bridge port, hands its traffic to that master, so it
        // is not treated as IP-bound. masterIn climbs until it meets a device that is.
        a.ip_bound = link.master == 0;
        // Only a device without a link kind can be a radio; asking sysfs about every virtual link
        // would cost more than the whole dump.
        if (ifi->ifi_type == ARPHRD_LOOPBACK) {
          a.if_type = kIfTypeLoopback;
        } else if (link.kind.empty() && isWireless(options_.sysfs_net, link.ifname)) {
          a.if_type = kIfTypeWireless;
        } else {
          a.if_type = kIfTypeEthernet;
        }
        if (ifi->ifi_type == ARPHRD_LOOPBACK) a.mac.clear();
        links.push_back(std::move(link));
      },
      {{IFLA_EXT_MASK, RTEXT_FILTER_SKIP_STATS}});
  return links;
}

std::vector<Adapter> LinuxInventory::Adapters() {
  std::vector<Link> links = Links();
  return withLeases(links);
}

LinuxInventory::Snapshot LinuxInventory::AdaptersAndStack() {
  std::vector<Link> links = Links();
  // The rows have to be built first, because withLeases moves the adapters out of `links`.
  std::vector<StackRow> rows = stackOf(links);
  return {withLeases(links), std::move(rows)};
}

std::vector<Adapter> LinuxInventory::withLeases(std::vector<Link>& links) {
  std::vector<Address4> addrs = addresses4();
  std::vector<Adapter> out;
  for (Link& link : links) {
    for (const Address4& addr : addrs) {
      // One address that is not permanent is enough to mark the adapter as leased, whatever other
      // addresses it has.
      if (addr.index == link.adapter.index && !addr.permanent) link.adapter.leased = true;
    }
    out.push_back(std::move(link.adapter));
  }
  return out;
}

std::vector<StackRow> LinuxInventory::Stack() { return stackOf(Links()); }

std::vector<StackRow> LinuxInventory::stackOf(const std::vector<Link>& links) {
  std::vector<StackRow> rows;
  for (const Link& link : links) {
    // Rows are {higher, lower}. Port 2 in bridge 5 gives {5, 2}; a VLAN with index 7 on device 2
    // gives {7, 2}. A VLAN that is also a bridge port adds both kinds of row. Index 0 is no
    // device, so it stands for "none" here.
    if (link.master != 0) rows.push_back({link.master, link.adapter.index});
    if (link.lower != 0) rows.push_back({link.adapter.index, link.lower});
  }
  return rows;
}

// Matches the agent's name for the device, meaning the alias where there is one; InterfaceName
// uses this to get back to the kernel's name.
std::optional<LinuxInventory::Link> LinuxInventory::linkByName(const std::string& name) {
  if (name.empty()) return std::nullopt;
  for (Link& link : Links()) {
    if (link.adapter.name == name) return std::move(link);
  }
  return std::nullopt;
}

std::string LinuxInventory::InterfaceName(const std::string& name) {
  std::optional<Link> link = linkByName(name);
  return link ? link->ifname : std::string();
}

bool LinuxInventory::IsBridgeDevice(const Adapter& adapter) { return adapter.desc == "bridge"; }

bool LinuxInventory::IsHardware(const Adapter& adapter) {
  if (adapter.if_type == kIfTypeLoopback) return false;
  // Drivers of physical devices normally register no link kind, so an empty `desc` means hardware.
  // The option admits further kinds by name.
  return adapter.desc.empty() || options_.hardware_kinds.contains(adapter.desc);
}

uint64_t LinuxInventory::SpeedOf(const Adapter& adapter) {
  base::Result<std::string> text =
      base::ReadFile(options_.sysfs_net + "/" + adapter.guid + "/speed");
  if (!text) return 0;
  std::optional<int64_t> mbits = base::ParseInt64(base::TrimSpace(*text));
  // The kernel reports megabits per second, and -1 or a read error when the speed is unknown; both
  // become 0. "1000" gives 1,000,000,000 bits per second.
  if (!mbits || *mbits <= 0) return 0;
  return static_cast<uint64_t>(*mbits) * 1'000'000;
}

std::vector<IPv4Prefix> LinuxInventory::Prefixes4(const Adapter& adapter) {
  std::vector<IPv4Prefix> out;
  for (const Address4& addr : addresses4()) {
    if (addr.index == adapter.index) out.push_back(addr.prefix);
  }
  return out;
}

std::vector<Route4> LinuxInventory::Routes4() {
  std::vector<Route4> out;
  rtmsg header{};
  header.rtm_family = AF_INET;
  netlink_.Dump(RTM_GETROUTE, &header, sizeof header, [&](const nlmsghdr* message) {
    if (message->nlmsg_type != RTM_NEWROUTE) return;
    const auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(message));
    if (rtm->rtm_family != AF_INET || rtm->rtm_type != RTN_UNICAST) return;
    const nlattr* at[RTA_MAX + 1] = {};
    parseAttrs(message, sizeof *rtm, at,
               {{RTA_DST, MNL_TYPE_BINARY},
                {RTA_GATEWAY, MNL_TYPE_BINARY},
                {RTA_OIF, MNL_TYPE_U32},
                {RTA_PRIORITY, MNL_TYPE_U32},
                {RTA_TABLE, MNL_TYPE_U32}});
    // The header's table field has 8 bits, so the attribute is used when present. Only the main
    // table counts, which leaves out policy routing tables.
    uint32_t table = at[RTA_TABLE] != nullptr ? mnl_attr_get_u32(at[RTA_TABLE]) : rtm->rtm_table;
    // A multipath route names its devices inside its next hops and has no RTA_OIF of its own, so
    // it is skipped.
    if (table != RT_TABLE_MAIN || at[RTA_OIF] == nullptr) return;
    out.push_back({mnl_attr_get_u32(at[RTA_OIF]),
                   {ipFrom(at[RTA_DST]), rtm->rtm_dst_len},
                   ipFrom(at[RTA_GATEWAY]),
                   at[RTA_PRIORITY] != nullptr ? mnl_attr_get_u32(at[RTA_PRIORITY]) : 0});
  });
  return out;
}

std::string LinuxInventory::NeighbourMAC(const base::Context& ctx, const Adapter& dev,
                                         const IPv4& ip) {
  std::string found;
  ndmsg header{};
  header.ndm_family = AF_INET;
  netlink_.Dump(RTM_GETNEIGH, &header, sizeof header, [&](const nlmsghdr* message) {
    // The dump cannot be cut short from here, so once an address is found the remaining messages
    // are ignored.
    if (message->nlmsg_type != RTM_NEWNEIGH || !found.empty()) return;
    const auto* ndm = static_cast<const ndmsg*>(mnl_nlmsg_get_payload(message));
    if (static_cast<uint32_t>(ndm->ndm_ifindex) != dev.index) return;
    // An incomplete or failed entry has no usable hardware address; passing it over leads to the
    // ARP request below.
    if ((ndm->ndm_state & (NUD_INCOMPLETE | NUD_FAILED | NUD_NONE)) != 0) return;
    const nlattr* at[NDA_MAX + 1] = {};
    parseAttrs(message, sizeof *ndm, at,
               {{NDA_DST, MNL_TYPE_BINARY}, {NDA_LLADDR, MNL_TYPE_BINARY}});
    if (at[NDA_DST] == nullptr || ipFrom(at[NDA_DST]) != ip || at[NDA_LLADDR] == nullptr) return;
    found = attrHex(at[NDA_LLADDR]);
  });
  if (found.empty()) {
    // Not in the table: ask the LAN once, as the system's own resolution would.
    IPv4 source;
    for (const IPv4Prefix& p : Prefixes4(dev)) {
      if (source.Unspecified() || p.Contains(ip)) source = p.addr;
    }
    found = arpRequest(ctx, dev.index, dev.mac, source, ip, std::chrono::seconds(1));
  }
  return colonMAC(found);
}

base::Result<std::shared_ptr<LinkChangeQueue>> LinuxInventory::LinkChanges() {
  // The socket and watcher are set up once. Later calls return the stored result, so they share
  // one queue, and a failed setup is reported again without a retry.
  std::call_once(link_once_, [this] {
    mnl_socket* socket = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
    if (socket == nullptr || mnl_socket_bind(socket, RTMGRP_LINK | RTMGRP_IPV4_IFADDR, 0) < 0) {
      // The error has to be built before the socket is closed, since closing may overwrite errno.
      link_changes_ =
          base::Fail(base::Wrapf(base::Error::FromErrno(errno), "rtnetlink link notifications"));
      if (socket != nullptr) mnl_socket_close(socket);
      return;
    }
    auto queue = std::make_shared<LinkChangeQueue>(1);
    link_changes_ = queue;
    // The socket and the queue are captured by value: the thread owns the socket from here on and
    // shares ownership of the queue with its readers.
    watch_.Go([socket, queue](std::stop_token stop) {
      std::vector<char> buffer(size_t{1} << 16);
      pollfd fd{mnl_socket_get_fd(socket), POLLIN, 0};
      while (!stop.stop_requested()) {
        // The timeout bounds how long a stop request can go unnoticed on a quiet system.
        if (::poll(&fd, 1, 100) <= 0) continue;
        // ENOBUFS means the kernel dropped notifications because the socket's buffer was full.
        // Something did change, so it falls through to the post; most other errors end the
        // watcher. The messages are not parsed, so a reader has to read the links again.
        if (mnl_socket_recvfrom(socket, buffer.data(), buffer.size()) < 0 && errno != EINTR &&
            errno != ENOBUFS) {
          break;
        }
        queue->Post({});  // dropped while one is pending
      }
      mnl_socket_close(socket);
    });
  });
  return link_changes_;
}

}  // namespace pelmor::nic
