// This machine's node-storage specification, composed from the replicated resource and its role.
#pragma once

#include "agent/drbd/drbd.h"
#include "agent/host/core/config.h"
#include "base/error.h"
#include "shared/nodestorage/spec.h"

namespace pelmor::host {

// The bring-up passes the configured (or cached mesh's) resource, Diskless and FreshInit; the
// pairing reconcile passes fresh_init false.
base::Result<nodestorage::Spec> StorageSpec(const Config& config, const drbd::Resource& resource,
                                            bool diskless, bool fresh_init);

}  // namespace pelmor::host
