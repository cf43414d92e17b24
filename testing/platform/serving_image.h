// The system image and the environment with which the end-to-end tests run the host agent on a
// guest of its own: the stand-ins the serving chain still needs, no network devices, TCG, and
// a closed port on loopback for the maker's catalog.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "testing/platform/guest_image.h"

namespace pelmor::testing {

struct ServingImage {
  std::string skip;   // why this machine cannot build or boot it, empty when it can
  std::string error;  // a failed build
  std::string path;
};

// Builds (or finds in its cache) the system image around `agent` for the host agent to serve,
// with `programs` added to /usr/lib/pelmor and `stand_ins` standing in for the units whose work
// the test does not need.
ServingImage BuildServingImage(const std::string& agent,
                               const std::vector<std::string>& programs = {},
                               const std::vector<std::string>& stand_ins = kChainStandIns);

// The agent's environment for `data_dir` (its state disk at disks/state.raw) serving `image` as
// node `node` of flock `flock`.
std::vector<std::pair<std::string, std::string>> ServingEnv(const std::string& data_dir,
                                                            const std::string& image,
                                                            const std::string& node,
                                                            const std::string& flock);

}  // namespace pelmor::testing
