// Small path and name functions that several verb groups share.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/guestagent/core/executor.h"
#include "base/error.h"
#include "base/time.h"

namespace pelmor::guestagent {

// The data volume's mount point.
inline constexpr char kDataVolume[] = "/var/lib/pelmor";

// The mode of the small files the network verbs and the app units leave in /run/pelmor. Each is
// written whole through a new file and a rename: systemd, the proxy and the allocator read them
// at any moment and must never see half a file.
inline constexpr mode_t kRunFileMode = 0644;

// The flock's announced name (FLOCK_NAME=), written by the network verbs and read by the routes
// table's writer.
inline constexpr char kMdnsEnvPath[] = "/run/pelmor/mdns.env";

namespace internal {

// The path with repeated slashes, "." and ".." resolved lexically, as Go's path.Clean.
std::string CleanPath(std::string_view path);
// What follows the last "/" of `path`; the whole path when it has none.
std::string LastElement(std::string_view path);
// Whether `path` is, byte for byte, the mount point of a line of /proc/self/mountinfo.
bool IsMountPoint(Executor& executor, std::string_view path);
// The text with mountinfo's three-digit octal escapes (\040 for a space) undone.
std::string UnescapeMountPath(std::string_view text);
// Refuses a name that cannot safely become a file or unit name: empty, ".", "..", with a slash,
// backslash, "..", white space or a control character, or beginning with "-" (it would read as
// a command's option): "app: unsafe unit filename %q".
base::Status SafeUnitName(std::string_view name);
// The accepted manifest of an app: /var/lib/pelmor/.apps/<app>.json.
std::string ManifestPath(std::string_view app);
// The DRBD resource file: /run/pelmor/drbd.d/<resource>.res; refuses a name outside the
// resource-name rule with that rule's text.
base::Result<std::string> ResPath(std::string_view resource);
// A duration setting of the environment, whose text main read (nullopt when the variable is
// unset), as a Go duration; `fallback` when unset, malformed, zero or negative.
base::Duration DurationEnv(std::optional<std::string_view> value, base::Duration fallback);

}  // namespace internal

}  // namespace pelmor::guestagent
