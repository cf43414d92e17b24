// The guest's side of the node-storage specification: the `storage.node` verb's work and the
// readers of the file it keeps.
#pragma once

#include <string_view>

#include "agent/guestagent/core/executor.h"
#include "base/error.h"
#include "shared/nodestorage/spec.h"

namespace pelmor::guestagent {

// The verb `storage.node`: checks the payload, keeps it as /run/pelmor/node-storage.json and runs
// the node-storage unit, answering when its build has finished or failed. An act: the server
// runs it under its act lock.
base::Status StorageNode(Executor& executor, const RunCheckedFunc& run_checked,
                         std::string_view payload);

// The verb `chain.start`: a node that runs no promoter starts the chain of units that serves
// (primary storage, the service address, the apps, the proxy and the dashboard) itself.
base::Status ChainStart(const RunCheckedFunc& run_checked);

namespace internal {

// The kept node-storage file, read and checked: "read %s: %w" or the checks' error.
base::Result<nodestorage::Spec> readSpec(Executor& executor);
// Whether the kept Spec is replicated; fails when it cannot be read or checked.
base::Result<bool> replicated(Executor& executor);
// True only when the kept specification reads and is not replicated.
bool alone(Executor& executor);

}  // namespace internal

}  // namespace pelmor::guestagent
