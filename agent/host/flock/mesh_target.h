// A flock's mesh as this node's DRBD resource, and the checks a mesh passes before any of it is
// applied.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/drbd/drbd.h"
#include "agent/host/core/config.h"
#include "base/error.h"
#include "shared/api/mesh.h"

namespace pelmor::host {

// The resource the mesh describes and this node's index among its members (the last member named
// `node`); "pair: this node %q is not in the target mesh" when none is.
base::Result<std::pair<drbd::Resource, std::size_t>> meshTarget(std::string_view node,
                                                                const api::MeshSpec& mesh);

// Everything about `mesh` that can be refused before the guest or the forwarder is touched: the
// target, node ids unique and within 0-31, the resource text, the system link's device and
// address, the witness hop (its device, address, target host:port, server name, a diskless member
// to forward to and this node's forwarder settings) and a joiner's storage specification. The
// target and this node's index when it passes.
base::Result<std::pair<drbd::Resource, std::size_t>> checkMesh(const Config& cfg,
                                                               const api::MeshSpec& mesh);

// Where the witness forwarder listens: the address of the first diskless member. Fails when there
// is none, or when this node lacks the forwarder's settings.
base::Result<std::string> forwarderListen(const Config& cfg,
                                          const std::vector<api::MeshPeer>& members);

}  // namespace pelmor::host
