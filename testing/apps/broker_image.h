// The household's broker as an image built from Debian's mosquitto on this machine: its program,
// its clients and their libraries, with the broker's user made 1883 as in the product's image,
// imported into a podman store of the test's own.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace pelmor::testing {

// Why the image cannot be built here (no mosquitto, podman or runc, not root); empty when it can.
std::string BrokerImageMissing();

// Points this process's podman at a store and configuration under `dir` (runc, the ulimits the
// runtime needs), so that the test's containers and images never meet anyone else's.
base::Status UsePrivatePodman(const std::string& dir);

// Builds the image under `dir` and imports it as "localhost/pelmor-test/mosquitto:1", whose
// command runs the broker on /mosquitto/config/mosquitto.conf; answers that name.
base::Result<std::string> ImportBrokerImage(const base::Context& ctx, const std::string& dir);

}  // namespace pelmor::testing
