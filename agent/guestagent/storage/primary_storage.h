// Primary storage: the data volume put in service on the node that serves. The resource's device
// is mounted on /var/lib/pelmor, the file system must keep simple quotas (anything else is
// unmounted again and refused), the snapshot ring's folder is made and the household key minted
// when it is missing.
#pragma once

#include "agent/guestagent/core/executor.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace pelmor::guestagent {

// pelmor-primary-storage.service's start step.
base::Status PrimaryStorage(const base::Context& ctx, Executor& executor, const base::Logf& log);

// Its stop step: unmounts the volume; fails when nothing was mounted.
base::Status PrimaryStorageStop(const base::Context& ctx, Executor& executor);

}  // namespace pelmor::guestagent
