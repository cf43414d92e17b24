// The install's last step: the network bridge over the household's adapter, and its record in
// the state folder so that the uninstall and a member swap can give the adapter its settings
// back.
#pragma once

#include <functional>
#include <string>

#include "agent/host/install/install_roots.h"
#include "agent/nic/bridge.h"
#include "agent/nic/inventory.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace pelmor::host {

struct bridgeDeps {
  const nic::Inventory& inventory;
  nic::Bridges& bridges;
  // PELMOR_NIC: the adapter the household named, or empty.
  std::string named{};
  // Windows only: the bridge service's spanning tree turned off once the bridge is built.
  std::function<base::Status()> disable_stp{};
  base::Clock& clock = base::RealClock();
};

base::Status buildBridge(const base::Context& ctx, const installRoots& roots, bridgeDeps& d,
                         const base::Logf& say);

}  // namespace pelmor::host
