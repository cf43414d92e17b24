// One network adapter of the PC as the inventory lists it, the interface stack's rows, and the
// fixed names of the product's bridge and the guest's TAP adapter.
#pragma once

#include <cstdint>
#include <string>

namespace pelmor::nic {

// The network bridge that joins the guest's TAP adapter with the PC's adapter on the home LAN.
inline constexpr char kBridgeName[] = "Pelmor bridge";
// The guest's TAP adapter, the default of SYSTEM_TAP.
inline constexpr char kTapName[] = "Pelmor guest link";
// The description every adapter of the tap-windows6 driver begins with, whichever program owns it.
inline constexpr char kTapDescPrefix[] = "TAP-Windows Adapter V9";

// IANA interface types the decisions look at.
inline constexpr uint32_t kIfTypeEthernet = 6;
inline constexpr uint32_t kIfTypeLoopback = 24;
inline constexpr uint32_t kIfTypeWireless = 71;

struct Adapter {
  uint32_t index = 0;
  std::string name = {};  // the friendly name the household sees
  uint32_t if_type = 0;
  bool up = false;        // operational status up: the carrier of a physical adapter
  bool ip_bound = false;  // IP is bound to it (a bridge member has none)
  std::string desc = {};
  bool filter = false;    // a filter interface (a layer of another adapter, never a real one)
  bool leased = false;    // it holds a DHCPv4 lease
  std::string guid = {};  // the interface's stable identity
  std::string mac = {};   // lower-case hexadecimal without separators; "" without an address
  // An adapter of the TAP driver (any program's): on Windows its description begins with
  // kTapDescPrefix, on Linux a tun device in tap mode.
  bool tap = false;

  // A real adapter: named and not a filter interface.
  bool Real() const { return !name.empty() && !filter; }
  friend bool operator==(const Adapter&, const Adapter&) = default;
};

// The interface `higher` is layered on `lower`.
struct StackRow {
  uint32_t higher = 0;
  uint32_t lower = 0;
  friend bool operator==(const StackRow&, const StackRow&) = default;
};

}  // namespace pelmor::nic
