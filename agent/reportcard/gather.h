// Gathering the card's facts from a host reader. The slow questions (the hypervisor's feature
// query, the ARP request) run side by side within the caller's context; one that ends after the
// context counts as failed, so the card prints in time.
#pragma once

#include "agent/reportcard/host_facts.h"
#include "agent/reportcard/host_reader.h"
#include "base/context.h"

namespace pelmor::reportcard {

HostFacts Gather(const base::Context& ctx, HostReader& reader);

}  // namespace pelmor::reportcard
