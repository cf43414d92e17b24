// How this node numbers its private networks: the subnets known without drawing (environment,
// then the record in the state folder), the draw of those still missing, the record, and the
// addresses derived from the three subnets.
#pragma once

#include <string>

#include "agent/host/core/config.h"
#include "agent/host/core/environment.h"
#include "agent/nic/adapter_inventory.h"
#include "agent/subnet/draw.h"
#include "agent/subnet/pick.h"
#include "base/context.h"
#include "base/log.h"

namespace pelmor::host {

// The longest the draw (up to 16 LAN probes) holds the watchdog beat on the agent's behalf.
inline constexpr base::Duration kDrawBudget = std::chrono::seconds(60);

// What numbering reads besides the Config; each outlives the call.
struct Numbering {
  Environment& env;
  nic::AdapterInventory& inventory;
  subnet::RandomSource random;     // the system's cryptographic source when empty
  subnet::AddressAnswers answers;  // the LAN's ARP answers; none: nothing answers
};

// Numbers the node on `device` (possibly ""): draws only the subnets neither configured nor
// recorded, never replaces a known one, records the three once all are known and derives the
// addresses still empty. On failure the error "this node cannot number itself: ..." and the
// Config stays the caller's.
base::Result<Config> numberThisNode(const Config& config, const base::Context& ctx,
                                    const std::string& device, const base::Logf& logf,
                                    const Numbering& with);

namespace internal {
// The record's path, or "" without an assignment cache.
std::string subnetsPath(const Config& config);
// Environment first (three octets each, else absent), then the record for what is missing.
subnet::Draw recordedSubnets(const Environment& env, const Config& config);
// Writes the record when its bytes differ; failures are logged, never returned.
void recordSubnets(const Config& config, const subnet::Draw& draw, const base::Logf& logf);
// Fills only empty fields from the subnets.
void applyDraw(Config& config, const subnet::Draw& draw);
}  // namespace internal

}  // namespace pelmor::host
