// An app's manifest for tests of what its mounts make: one container mounting each (tier, dir)
// pair at /<tier>/<dir>.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelmor::testing {

std::string MountingManifest(std::string_view app,
                             const std::vector<std::pair<std::string, std::string>>& mounts);

}  // namespace pelmor::testing
