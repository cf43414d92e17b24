// Where Home Assistant keeps its configuration inside its data area.
#pragma once

#include <optional>
#include <string>

#include "shared/manifest/manifest.h"

namespace pelmor::hass {

// The `dir` of the first data-tier mount at "/config", containers and mounts in order; nullopt
// when the app has none.
std::optional<std::string> ConfigDir(const manifest::Manifest& m);

}  // namespace pelmor::hass
