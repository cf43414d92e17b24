// The node-storage run: the node's Spec turned into an attached data volume. Every
// tier is opened or built, a seed's fresh data tier gets its file system, the topology is
// recorded, and the DRBD resource is attached, or on a node alone any metadata of a former flock
// is refused or, on request, wiped. Mounting is primary storage's.
#pragma once

#include <ostream>

#include "agent/guestagent/core/executor.h"
#include "base/context.h"
#include "base/error.h"
#include "shared/nodestorage/spec.h"

namespace pelmor::guestagent {

// Reads /run/pelmor/node-storage.json and runs the build it names. `diag` takes the metadata
// probe's line (the unit's journal).
base::Status NodeStorage(const base::Context& ctx, Executor& executor, std::ostream& diag);

namespace internal {

inline constexpr char kTopologyPath[] = "/run/pelmor/topology.env";

// The run's runner: "<program> <args>: <error>: <trimmed output>", the output part kept even
// when blank.
RunCheckedFunc storageRunner(const base::Context& ctx, Executor& executor);

base::Status nodeStorage(const base::Context& ctx, Executor& executor,
                         const nodestorage::Spec& spec, std::ostream& diag);

// Whether the data tier's metadata LV holds DRBD metadata: only a probe that says there is none
// counts as absent, so an unreadable device never leads to creating metadata over it.
bool metadataPresent(const base::Context& ctx, Executor& executor, const nodestorage::Spec& spec,
                     std::ostream& diag);

// The end of a run on a node alone.
base::Status loneNode(const RunCheckedFunc& run, bool present, const nodestorage::Spec& spec);

}  // namespace internal

}  // namespace pelmor::guestagent
