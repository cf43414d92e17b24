// Making the host match a network Spec and keeping it so. Convergence adds what is missing and
// never takes anything away or undoes a step; the check that all is in place reads the system
// only (no tool runs), so the observe loop may ask it often. The wireless layout's links live in
// the hold namespace, apart from the host's own links, so that the host never uses them.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "agent/nic/inventory.h"
#include "agent/nic/link_tool.h"
#include "agent/nic/spec.h"
#include "base/context.h"
#include "base/error.h"

namespace pelmor::nic {

inline constexpr char kHoldNamespace[] = "pelmor-hold";

// The links of the hold namespace by name, each with its flags ("UP", "ALLMULTI", ...).
using HeldLinks = std::map<std::string, std::vector<std::string>>;
// Per child link, the bare IPv4 addresses it must hold (each as a /32); a link mapped to an empty
// list gives up all it holds, a link absent from the map is left alone.
using WantedAddrs = std::map<std::string, std::vector<std::string>>;

// Whether a link is held and up, and on which parent adapter.
struct HeldState {
  bool up = false;
  std::string parent = {};
  friend bool operator==(const HeldState&, const HeldState&) = default;
};

class Substrate {
 public:
  // `inventory` and `tool` outlive this.
  Substrate(const Inventory& inventory, LinkTool& tool, std::string hold_ns = kHoldNamespace)
      : inventory_(&inventory), tool_(&tool), hold_ns_(std::move(hold_ns)) {}

  base::Status Converge(const base::Context& ctx, const Spec& spec);
  bool Converged(const Spec& spec);
  // Converge after the parent changed: the old children deleted first.
  base::Status Rebuild(const base::Context& ctx, const Spec& spec);

  // The wireless layout's hold.
  HeldState Held(const base::Context& ctx, const std::string& link);
  base::Status Hold(const base::Context& ctx, const WantedAddrs& wanted);
  // The adapter's IPv4 addresses, dotted, without lengths; none for an adapter that is absent.
  std::vector<std::string> IPv4s(const std::string& name) const;

  const std::string& holdNamespace() const { return hold_ns_; }

  // The steps, each doing nothing when its thing already holds.
  base::Status substrateBuildable(const Spec& spec) {
    return tool_->SubstrateBuildable(spec.parent, spec.bridge);
  }
  bool built(const base::Context& ctx, const Spec& spec);
  base::Status ensureUp(const base::Context& ctx, const std::string& dev);
  base::Status ensureTap(const base::Context& ctx, const std::string& dev);
  base::Status ensureMaster(const base::Context& ctx, const std::string& dev,
                            const std::string& bridge);
  base::Status ensureMacvtap(const base::Context& ctx, const std::string& dev,
                             const std::string& parent);
  base::Status ensureAddr(const base::Context& ctx, const Addr& addr);
  bool hasAddr(const std::string& dev, const std::string& cidr) const;
  base::Status ensureHoldNS(const base::Context& ctx);
  HeldLinks holdLinks(const base::Context& ctx);
  base::Status ensureIpvtap(const base::Context& ctx, const std::string& link,
                            const std::string& parent, const HeldLinks& held);
  base::Status delHeld(const base::Context& ctx, const std::string& link, const HeldLinks& held);

 private:
  const Inventory* inventory_;
  LinkTool* tool_;
  std::string hold_ns_;
};

namespace internal {
// The `ip -o link show` listing by name ("3: x@if2: <UP,ALLMULTI> ..."), names cut at "@".
HeldLinks parseLinks(const std::string& listing);
// One link's flags and its parent's interface index ("@if2"; 0 without one).
struct heldLine {
  std::vector<std::string> flags;
  uint32_t parent_index = 0;
};
heldLine parseHeld(const std::string& listing, const std::string& link);
// The `ip -o addr show` listing: per link name, each "inet" field's next field.
std::map<std::string, std::vector<std::string>> parseInet(const std::string& listing);
}  // namespace internal

}  // namespace pelmor::nic
