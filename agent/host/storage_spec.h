// This machine's node-storage specification, composed from the replicated resource and its role.
#pragma once

#include <functional>
#include <string>

#include "agent/drbd/resource.h"
#include "agent/host/config.h"
#include "base/error.h"
#include "shared/nodestorage/spec.h"

namespace pelmor::host {

// Renders a resource's DRBD configuration text (the DRBD renderer's `Config` of `Resource`).
using ResourceText = std::function<base::Result<std::string>(const drbd::Resource&)>;

// The bring-up passes the configured (or cached mesh's) resource, Diskless and FreshInit; the
// pairing reconcile passes fresh_init false.
base::Result<nodestorage::Spec> StorageSpec(const Config& config, const drbd::Resource& resource,
                                            bool diskless, bool fresh_init,
                                            const ResourceText& render);

}  // namespace pelmor::host
