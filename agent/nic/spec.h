// The host's side of the guest's network as one record: the device the guest's links hang off,
// how they hang off it (a TAP in a bridge, ipvtap children held in a namespace of their own, or
// macvtap children), the links' names, and the addresses and host routes the host must hold.
#pragma once

#include <string>
#include <vector>

#include "agent/nic/link_tool.h"

namespace pelmor::nic {

struct Spec {
  std::string parent = {};
  bool bridge = false;  // the system link is a TAP that is a member of `parent`
  bool ipvtap = false;  // the links are ipvtap children of `parent`, held apart (Wi-Fi)
  std::string system_tap = {};
  std::string service_tap = {};    // "" with a bridge
  std::string priv_tap = {};       // always a plain TAP; "" with a bridge
  std::vector<Addr> addrs = {};    // one with an empty cidr is ignored
  std::vector<Route> routes = {};  // one with an empty dst is ignored

  // Every field by name, as an operator reads it in an error:
  // "{Parent:x Bridge:true ... Addrs:[{CIDR:a Dev:b}] Routes:[]}".
  std::string String() const;
  friend bool operator==(const Spec&, const Spec&) = default;
};

}  // namespace pelmor::nic
