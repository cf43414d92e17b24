// What the host's handlers and helpers ask of the guest system: its image swapped for a release,
// a rescue, a certificate, its running system, a reboot. The guest system record serves them
// all; tests and the handlers of other areas take them through these interfaces.
#pragma once

#include <string>

#include "agent/install/manifest.h"
#include "base/context.h"
#include "base/error.h"

namespace pelmor::host {

// A guest OS upgrade's end: `rolled_back` says the node is on its previous system (untouched,
// or restored and booted again); false on success and when a failure was not undone.
struct UpgradeResult {
  bool rolled_back = false;
  base::Status status;
};

// "reboot needs a handover ...": a peer can take over, so the upgrade is declined.
inline constexpr base::Sentinel kErrHandoverRequired{
    "reboot needs a handover: a peer can take over, so this is a failover to schedule, not a "
    "local update"};

class Upgrader {
 public:
  virtual ~Upgrader() = default;
  // Swaps the staged image in, proves the boot against `release`, commits or rolls back.
  virtual UpgradeResult ImageUpgrade(const base::Context& ctx,
                                     const install::Manifest& release) = 0;
  // Stops the guest and brings it up again on a fresh OS disk.
  virtual base::Status RescueGuest(const base::Context& ctx) = 0;
  virtual base::Status WriteCert(const base::Context& ctx, const std::string& cert,
                                 const std::string& key) = 0;
};

// The store path of the system the guest runs (verb "os.system").
class SystemReader {
 public:
  virtual ~SystemReader() = default;
  virtual base::Result<std::string> SystemPath(const base::Context& ctx) = 0;
};

// Restarts the guest and re-converges it (pairing and unpairing use it).
class GuestRebooter {
 public:
  virtual ~GuestRebooter() = default;
  virtual base::Status RebootGuest(const base::Context& ctx) = 0;
};

}  // namespace pelmor::host
