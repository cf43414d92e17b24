// The guest system's Debian root for tests that run the guest's own programs on this machine
// (podman's quadlet generator, systemd-analyze, the broker): built (or found in the image's
// cache) by tests/guest/build-guest-root.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace pelmor::testing {

// Why this machine cannot build the root (root, mmdebstrap), empty when it can.
std::string GuestRootMissing();

// The root folder's path. A cold build fetches the whole system from the archive: many minutes.
base::Result<std::string> BuildGuestRoot();

// Moves this process into a mount namespace of its own in which `root`'s /run and /tmp are fresh
// tmpfs and its /proc, /sys and /dev are the machine's: programs run in a chroot of `root` then
// write nothing into the shared cache. Call it before the process starts threads.
base::Status PrivateGuestRoot(const std::string& root);

// `argv` run in a chroot of `root`.
std::vector<std::string> InGuestRoot(const std::string& root, std::vector<std::string> argv);

}  // namespace pelmor::testing
