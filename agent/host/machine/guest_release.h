// The recorded guest release: the release manifest the guest was last brought to, kept as the
// exact bytes the channel served at the configuration's GUEST_RELEASE_CACHE.
#pragma once

#include <optional>
#include <string_view>

#include "agent/host/core/config.h"
#include "agent/install/manifest.h"
#include "base/log.h"

namespace pelmor::host {
namespace internal {

// The record, or none when it is turned off (silently), unreadable, undecodable or names no
// version (logged).
std::optional<install::Manifest> cachedGuestRelease(const Config& config, const base::Logf& log);

// Writes the manifest's bytes as the record; a failure is only logged.
void rememberGuestRelease(const Config& config, std::string_view raw, const base::Logf& log);

}  // namespace internal
}  // namespace pelmor::host
