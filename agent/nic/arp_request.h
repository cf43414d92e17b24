// One ARP request on a Linux interface, for a neighbour the kernel's table does not hold yet.
#pragma once

#include <cstdint>
#include <string>

#include "agent/nic/ipv4.h"
#include "base/context.h"
#include "base/time.h"

namespace pelmor::nic {

// Broadcasts "who has `target`" from (`mac`, `source`) on interface `index` and waits at most
// `wait` (or until the context ends) for the answer; the answering hardware address as
// lower-case hexadecimal without separators, or "".
std::string arpRequest(const base::Context& ctx, uint32_t index, const std::string& mac,
                       const IPv4& source, const IPv4& target, base::Duration wait);

}  // namespace pelmor::nic
