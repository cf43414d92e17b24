// Which adapter carries the household network: the one the household named, else the hardware
// adapter of the best default route, mapped onto the product's bridge where one is in the way.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent/nic/inventory.h"
#include "base/context.h"
#include "base/error.h"

namespace pelmor::nic {

inline constexpr base::Sentinel kErrNoDefaultRoute{"no default route"};
inline constexpr base::Sentinel kErrNoInterfaces{"no network interface"};
inline constexpr base::Sentinel kErrNoSuchDevice{"no such device"};

struct Selection {
  std::string dev;        // the device the guest's network is to use; "" when none was found
  bool override = false;  // the household named it
  bool bridge = false;    // dev is a network bridge
  bool wireless = false;  // dev is a Wi-Fi adapter
  std::string swap_in;    // the adapter to make the member of kBridgeName first, or ""
  std::optional<base::Error> err;       // one of the three sentinels, wrapped or not
  std::vector<std::string> candidates;  // the machine's interfaces but loopback

  bool Usable() const { return !dev.empty() && !err; }
  // One sentence of advice for the household; "" when there is nothing to advise.
  std::string Fix() const;
};

Selection Select(const Inventory& inventory, const std::string& named,
                 const std::string& preferred);
// Select under a context, which the platform may consult.
Selection Choose(const base::Context& ctx, const Inventory& inventory, const std::string& named,
                 const std::string& preferred);
std::vector<std::string> Candidates(const Inventory& inventory);
// For adapters that may not exist: false for a name that does not.
bool Up(const Inventory& inventory, const std::string& name);
bool Built(const Inventory& inventory, const std::string& tap);

}  // namespace pelmor::nic
