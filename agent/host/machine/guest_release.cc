/*
 * Keeps the guest's last applied manifest on disk: rememberGuestRelease writes the bytes as given,
 * and cachedGuestRelease later decodes them and insists on a version. No error reaches a caller
 * from either; failures go to the log, and an empty path turns both off.
 */
#include "agent/host/machine/guest_release.h"

#include "base/json.h"
#include "base/read_file.h"
#include "shared/atomicfile/atomicfile.h"

namespace pelmor::host::internal {

std::optional<install::Manifest> cachedGuestRelease(const Config& config, const base::Logf& log) {
  const std::string& path = config.guest_release_cache;
  if (path.empty()) return std::nullopt;
  base::Result<std::string> raw = base::ReadFile(path);
  if (!raw) {
    log("guest update: no recorded guest release at {} ({})", path, raw.error());
    return std::nullopt;
  }
  base::Result<install::Manifest> release = base::DecodeJson<install::Manifest>(*raw);
  if (!release) {
    log("guest update: recorded guest release at {} unreadable ({})", path, release.error());
    return std::nullopt;
  }
  if (release->version.empty()) {
    // It decoded but names no version: there is no error to show, which reads as Go's nil.
    log("guest update: recorded guest release at {} unreadable (<nil>)", path);
    return std::nullopt;
  }
  return *release;
}

void rememberGuestRelease(const Config& config, std::string_view raw, const base::Logf& log) {
  const std::string& path = config.guest_release_cache;
  if (path.empty()) return;
  // The bytes are not decoded before they are written, so a record that cannot be used shows up
  // only when cachedGuestRelease reads it.
  if (auto s = atomicfile::Write(path, raw, 0644, 0755); !s) {
    log("guest update: could not record the applied release at {}: {}", path, s.error());
  }
}

}  // namespace pelmor::host::internal
