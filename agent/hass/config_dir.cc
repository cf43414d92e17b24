/*
 * Scans the manifest for the mount behind "/config"; the path must match exactly, so "/config/" is
 * passed over.
 */
#include "agent/hass/config_dir.h"

namespace pelmor::hass {

std::optional<std::string> ConfigDir(const manifest::Manifest& m) {
  for (const manifest::Container& c : m.containers) {
    for (const manifest::Mount& mount : c.mounts) {
      if (mount.tier == "data" && mount.path == "/config") return mount.dir;
    }
  }
  return std::nullopt;
}

}  // namespace pelmor::hass
