/*
 * Picks one TAP adapter out of an inventory snapshot. The choice depends only on the adapter list
 * and stack rows passed in, and asks the system nothing. When it ends in nullptr, the same
 * candidate list feeds the error text, which tells having none from having several.
 */
#include "agent/nic/tap.h"

#include <fmt/format.h>

#include "agent/nic/inventory.h"
#include "base/quote.h"
#include "base/strings.h"

namespace pelmor::nic {

std::vector<Adapter> tapCandidates(const std::vector<Adapter>& list,
                                   const std::vector<StackRow>& rows) {
  std::vector<Adapter> out;
  for (const Adapter& a : list) {
    if (a.Real() && a.tap && masterIn(list, rows, a.name).empty()) out.push_back(a);
  }
  return out;
}

const Adapter* tapAdapter(const std::vector<Adapter>& list, const std::vector<StackRow>& rows) {
  // The candidate filter is not applied to this match, so our adapter is returned even when it
  // already has a master.
  if (const Adapter* ours = byName(list, kTapName)) return ours;
  std::vector<Adapter> candidates = tapCandidates(list, rows);
  if (candidates.size() != 1) return nullptr;
  // Looked up again in the caller's list, because a pointer into `candidates` would dangle after
  // the return.
  return byName(list, candidates[0].name);
}

base::Error tapAmbiguity(const std::vector<Adapter>& candidates) {
  if (candidates.empty()) {
    return base::Error(
        "no TAP adapter: the tap-windows6 driver installs ours, at install; run the installer "
        "again");
  }
  std::vector<std::string> listed;
  for (const Adapter& a : candidates) {
    listed.push_back(fmt::format("{} ({})", base::Quote(a.name), a.desc));
  }
  return base::Errorf(
      "{} TAP adapters ({}), and pelmor will not pick one: one may be another program's VPN. "
      "Remove the ones nothing uses (Device Manager > Network adapters), or uninstall TAP-Windows "
      "from Installed apps if no VPN needs it, then install again",
      candidates.size(), base::Join(listed, ", "));
}

}  // namespace pelmor::nic
