// The recorded guest release: the release manifest the guest was last brought to, kept as the
// exact bytes the channel served at the configuration's GUEST_RELEASE_CACHE.
#pragma once

#include <optional>
#include <string>

#include "agent/host/config.h"
#include "base/json.h"
#include "base/log.h"

namespace pelmor::host {

// The members of a release manifest that the host reads back from the record.
struct GuestRelease {
  std::string chain;
  std::string platform;
  std::string version;
  std::string system;      // the store path of the system closure the image boots
  std::string min_pelmor;  // the oldest agent release that may apply it
};
PELMOR_JSON_FIELDS(GuestRelease, (chain, "chain"), (platform, "platform"), (version, "version"),
                   (system, "system"), (min_pelmor, "min_pelmor"));

namespace internal {
// The record, or none when it is turned off (silently), unreadable, undecodable or names no
// version (logged).
std::optional<GuestRelease> cachedGuestRelease(const Config& config, const base::Logf& log);
}  // namespace internal

}  // namespace pelmor::host
