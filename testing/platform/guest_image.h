// The guest system image for tests: built (or found in its cache) by tests/guest/build-guest-image.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace pelmor::testing {

struct GuestImage {
  std::string path;  // the builder's standard output: the image's path and nothing else
  std::string log;   // its standard error
};

// Why this machine cannot build and boot the image (root, tools), empty when it can.
std::string GuestImageMissing();

// The units of the agent's own whose work the guest agent cannot do yet, each stood in for by a
// drop-in that succeeds (tests/guest/stand-ins): with them the chain starts and a bring-up
// converges.
inline const std::vector<std::string> kChainStandIns{
    "pelmor-node-storage.service", "pelmor-primary-storage.service", "pelmor-apps.service",
    "pelmor-reverse-proxy.service", "pelmor-dashboard.service"};

// Builds the image around `agent` with the named stand-ins (tests/guest/stand-ins) and more
// programs in /usr/lib/pelmor. A cold build fetches and installs the whole system from the
// archive, so it may take many minutes.
// A non-empty `system` makes the image boot as that system (see SystemStorePath).
base::Result<GuestImage> BuildGuestImage(const std::string& agent,
                                         const std::vector<std::string>& stand_ins = {},
                                         const std::vector<std::string>& programs = {},
                                         const std::string& system = "");

// The store path that /run/current-system links to in an image built with `system`.
std::string SystemStorePath(const std::string& system);

}  // namespace pelmor::testing
