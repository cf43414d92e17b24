// The host agent daemon's body: start-up in a fixed order, the guest brought up, then the
// observe loop until the context ends, re-adopting the guest whenever its channel drops.
#pragma once

#include "agent/host/core/config.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace pelmor::host {

// Runs the agent until `ctx` ends (success) or a start-up step fails for good (its error).
// A stop asked on the admin socket powers the guest off on the way out and also ends in success;
// any other end leaves the guest running for the next agent to adopt.
base::Status Run(const base::Context& ctx, Config cfg, const base::Logf& logf);

}  // namespace pelmor::host
