// Which TAP adapter is the guest's: ours by name, else the only free one; never a guess among
// several, since another may be some program's VPN.
#pragma once

#include <vector>

#include "agent/nic/adapter.h"
#include "base/error.h"

namespace pelmor::nic {

// The adapter named kTapName, else the one candidate; nullptr with none or several.
const Adapter* tapAdapter(const std::vector<Adapter>& list, const std::vector<StackRow>& rows);
// Real TAP adapters without a master (in no bridge), in inventory order.
std::vector<Adapter> tapCandidates(const std::vector<Adapter>& list,
                                   const std::vector<StackRow>& rows);
// Why no TAP adapter was taken from these candidates.
base::Error tapAmbiguity(const std::vector<Adapter>& candidates);

}  // namespace pelmor::nic
