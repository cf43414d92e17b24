// The mesh cache, the one durable record of this machine's pairing, and the one-shot convert
// intent beside it that tells the next bring-up to drop the node's DRBD metadata.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "agent/drbd/drbd.h"
#include "agent/host/core/config.h"
#include "base/error.h"
#include "base/log.h"
#include "shared/api/mesh.h"
#include "shared/nodestorage/spec.h"

namespace pelmor::host {

// Records `mesh` whole (compact JSON, 0600, folder 0700); a failed write is logged at length and
// fails as "persist the mesh to %s: %w".
base::Status cacheMesh(const Config& cfg, const api::MeshSpec& mesh, const base::Logf& logf);

// The recorded mesh and this node's resource in it; none when the file is missing (silently),
// unusable or names another node (both logged).
std::optional<std::pair<drbd::Resource, api::MeshSpec>> cachedMesh(const Config& cfg,
                                                                   const base::Logf& logf);

// MESH_CACHE followed by ".convert".
std::string convertIntentPath(const Config& cfg);
// Records the word and a line feed (0600, folder 0700); "persist the convert intent to %s: %w".
base::Status writeConvertIntent(const Config& cfg, std::string_view word);
// The recorded word without surrounding white space; empty when there is none or it is unreadable.
std::string convertIntent(const Config& cfg);
// Removes the intent; a missing one is no error.
base::Status clearConvertIntent(const Config& cfg);

// What a bring-up does with a recorded intent: carried into this bring-up's storage only while
// `resource` leaves this node unreplicated; a replicated mesh overrides it, and the intent is
// then cleared (logged). Empty when nothing is carried.
std::string intentForBringUp(const Config& cfg, const drbd::Resource& resource,
                             const base::Logf& logf);

// `cfg` with the recorded mesh's resource and mesh in place of the configured ones, when the
// cache holds a usable one for this node.
Config withCachedMesh(const Config& cfg, const base::Logf& logf);

// At start: the recorded mesh in place of the configured resource, logged when there is one.
void restorePairedMesh(Config& cfg, const base::Logf& logf);

// Puts the intent a bring-up carries (intentForBringUp) into `spec` and checks the result: true
// when one is carried; "host: convert intent %q: %w" when the specification refuses it.
base::Result<bool> carryConvertIntent(const Config& cfg, nodestorage::Spec& spec,
                                      const base::Logf& logf);
// After a bring-up that carried the intent: removes it; a failure is only logged.
void spendConvertIntent(const Config& cfg, const base::Logf& logf);

}  // namespace pelmor::host
