/*
 * Judges a requested service address by a chain of tests in which the first failure gives the row,
 * from syntax through LAN membership to whether something answered. VIPCheck is the entry for
 * three facts and fills in this platform's texts; vipCheck does the judging on a full VIPFacts
 * and, with no address asked for, passes to dhcpCheck. No probing happens here: the answers arrive
 * in the facts.
 */
#include "agent/reportcard/vip_check.h"

#include <fmt/format.h>

#include "agent/nic/ipv4.h"
#include "base/quote.h"

namespace pelmor::reportcard {
namespace internal {
namespace {

constexpr char kVIPName[] = "vip";

Check refuse(std::string detail, std::string fix) {
  return Check{
      .name = kVIPName, .status = kRefuse, .detail = std::move(detail), .fix = std::move(fix)};
}

std::string pickFree(const std::string& lan) {
  return fmt::format(
      "pick a free address inside {}, or leave PELMOR_VIP_ADDR unset and let your router assign "
      "one",
      lan);
}

// Nothing answers ARP for a LAN's network or broadcast address, so "free" would be a lie; from
// /31 on, every address of the prefix is a host's.
bool networkOrBroadcast(const nic::IPv4Prefix& lan, const nic::IPv4& ip) {
  if (lan.bits > 30) return false;
  const uint32_t host_bits = (uint32_t{1} << (32 - lan.bits)) - 1;
  const uint32_t network = lan.Masked().Value();
  return ip.Value() == network || ip.Value() == (network | host_bits);
}

}  // namespace

std::string prefixOf(const std::string& cidr) {
  const size_t slash = cidr.rfind('/');
  return slash == std::string::npos ? "24" : cidr.substr(slash + 1);
}

Check dhcpCheck(bool leased, const PlatformTexts& texts) {
  if (leased) {
    return Check{.name = kVIPName,
                 .status = kPass,
                 .detail =
                     "no service address set, and this network hands out addresses (this "
                     "machine holds a DHCP lease)"};
  }
  return Check{
      .name = kVIPName,
      .status = kWarn,
      .detail =
          "no service address set, and this machine's own address does not look "
          "DHCP-assigned",
      .fix = fmt::format("pelmor will ask your router for an address when it starts. If your "
                         "network has no DHCP server, set one explicitly instead: "
                         "`PELMOR_VIP_ADDR=<free-address>/<prefix> {}`",
                         texts.install_command)};
}

std::optional<Check> vipCheck(const VIPFacts& facts, const PlatformTexts& texts) {
  if (facts.vip.empty()) return dhcpCheck(facts.leased, texts);
  const std::optional<nic::IPv4Prefix> vip = nic::ParseIPv4Prefix(facts.vip);
  if (!vip) {
    return refuse(fmt::format("the service address {} is not a valid IPv4 address/prefix",
                              base::Quote(facts.vip)),
                  "set PELMOR_VIP_ADDR to an address on this machine's LAN, in CIDR form (e.g. "
                  "PELMOR_VIP_ADDR=192.168.1.50/24)");
  }
  const std::optional<nic::IPv4Prefix> host = nic::ParseIPv4Prefix(facts.host_cidr);
  // Without the machine's own prefix there is no LAN to compare with, so no verdict is given, even
  // if the address answered.
  if (!host) return std::nullopt;
  const nic::IPv4Prefix lan{host->Masked(), host->bits};
  const std::string address = vip->addr.String();
  const std::string lan_text = lan.String();
  if (!lan.Contains(vip->addr)) {
    return refuse(
        fmt::format("the service address {} is not on this machine's LAN ({})", address, lan_text),
        fmt::format("pelmor would claim an address nobody on your network can reach. Pick a free "
                    "address inside {} and re-run: `PELMOR_VIP_ADDR=<address>/{} {}`",
                    lan_text, prefixOf(facts.host_cidr), texts.install_command));
  }
  // Compares addresses without their prefixes. It stands before the answered test so that the
  // host's own address gets its specific explanation, not "already in use".
  if (vip->addr == host->addr) {
    return refuse(fmt::format("the service address {} is this machine's own address", address),
                  "the VM claims the VIP as a second machine on your LAN, so it cannot be the "
                  "host's address; set PELMOR_VIP_ADDR to a free one");
  }
  if (networkOrBroadcast(lan, vip->addr)) {
    return refuse(fmt::format("the service address {} is the network or broadcast address of "
                              "this machine's LAN ({})",
                              address, lan_text),
                  pickFree(lan_text));
  }
  if (facts.answered) {
    return refuse(fmt::format("the service address {} is already in use on this LAN (something "
                              "answered for it)",
                              address),
                  pickFree(lan_text));
  }
  // answered is also false when the probe ran out of time, so this row means that no answer was
  // seen, not that the address is proven free.
  return Check{.name = kVIPName,
               .status = kPass,
               .detail = fmt::format(
                   "service address {} is on this machine's LAN ({}), and nothing answered for it",
                   address, lan_text)};
}

}  // namespace internal

std::vector<Check> VIPCheck(const std::string& host_cidr, const std::string& vip, bool answered) {
  // leased is left at false, so an empty vip yields dhcpCheck's warning row here.
  std::optional<Check> row = internal::vipCheck(
      {.host_cidr = host_cidr, .vip = vip, .answered = answered}, ThisPlatformTexts());
  if (!row) return {};
  return {*row};
}

}  // namespace pelmor::reportcard
