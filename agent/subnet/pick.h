// Drawing a node's subnets at random: each candidate is refused when the host already has it (an
// address or a route), when it is a range other equipment commonly uses (system subnet only), or
// when a machine already answers at the node's own address on the LAN (system subnet only).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "agent/subnet/draw.h"
#include "agent/subnet/observe.h"
#include "base/error.h"

namespace pelmor::subnet {

// Fills the span with random bytes, whole or failing.
using RandomSource = std::function<base::Status(std::span<uint8_t>)>;
// Whether a machine answers at an IPv4 address; absent: nothing is probed.
using Probe = std::function<bool(const nic::IPv4&)>;
// Whether an ARP request for "<address>/32" is answered on the LAN.
using AddressAnswers = std::function<bool(const std::string& cidr)>;

inline constexpr int kAttempts = 16;
inline constexpr int kReservedRerolls = 64;

// Draws the system, private-link and pod subnets in that order, each with its own candidates,
// against one view; the first failure ends it.
base::Result<Draw> Pick(const Observed& observed, const RandomSource& random, const Probe& probe);
// One subnet each, as three octets, for a node that lacks only some; only the system draw probes.
base::Result<std::string> DrawSystem(const Observed& observed, const RandomSource& random,
                                     const Probe& probe);
base::Result<std::string> DrawPriv(const Observed& observed, const RandomSource& random);
base::Result<std::string> DrawPod(const Observed& observed, const RandomSource& random);

// A probe that never answers without a device; otherwise one that asks `answers`.
Probe LANProbe(const std::string& device, AddressAnswers answers);

namespace internal {
// The first reserved row that overlaps the prefix, or "".
std::string conventional(const nic::IPv4Prefix& prefix);
// "10.37.5" of 10.37.5.0/24.
std::string three(const nic::IPv4Prefix& prefix);
}  // namespace internal

}  // namespace pelmor::subnet
