// The quadlet renderer: a validated app manifest in, the quadlet files that podman's generator
// turns into the app's systemd services out. Host and guest both render, the guest with the
// pod's address to write the files, the host without one to learn the unit names, so the names
// are fixed here and the texts are byte-identical on both sides.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agent/apps/apps.h"
#include "base/error.h"
#include "base/time.h"
#include "shared/manifest/manifest.h"

namespace pelmor::quadlet {

// An image pull is allowed its download at this rate plus the allowance; without a known size
// it gets the flat time-out.
inline constexpr std::int64_t kPullBitrate = 5'000'000;  // bits per second
inline constexpr base::Duration kPullAllowance = std::chrono::seconds(300);
inline constexpr base::Duration kImagePullTimeout = std::chrono::seconds(2700);
// MemoryMax is this many times the app's stated need; the swap maximum is the need itself.
inline constexpr std::int64_t kMemoryLimitFactor = 4;

struct Rendered {
  std::map<std::string, std::string> files;       // file name -> text
  std::vector<std::string> units;                 // the pod's service, then each container's
  std::vector<std::string> container_units;       // in container order
  std::vector<std::string> image_units;           // in container order
  std::map<std::string, std::string> image_refs;  // image service -> image reference
  std::string address;                            // the pod address rendered with, or empty

  // Every file as "--- <name> ---\n<text>", names in byte order, for logs and diagnostics.
  std::string String() const;
};

// Validates `m` (its error unchanged on failure) and renders the pod, container and image files,
// naming the guest's `folders`. Without an address the pod publishes no ports.
base::Result<Rendered> Render(const manifest::Manifest& m, std::string_view address,
                              const apps::GuestFolders& folders = {});
// Only the image files (no time-out section), their units and references: for pulling images
// ahead of an install.
base::Result<Rendered> Images(const manifest::Manifest& m);
// "<tier>/<dir>" of every mount, sorted, each once. No validation.
std::vector<std::string> Subdirs(const manifest::Manifest& m);
// The start time-out of an image service for a download of `size` bytes.
base::Duration PullTimeout(std::int64_t size);
// The app's area of a tier: "/var/lib/pelmor/<tier>/<app>".
std::string Area(std::string_view tier, std::string_view app);

// The names the quadlet generator derives, for an app A and a container C: the pod is
// "pelmor-A"; files "pelmor-A.pod", "pelmor-A-C.container", "pelmor-A-C.image"; services
// "pelmor-A-pod.service", "pelmor-A-C.service", "pelmor-A-C-image.service".
std::string PodName(std::string_view app);
std::string PodFile(std::string_view app);
std::string PodService(std::string_view app);
std::string ContainerName(std::string_view app, std::string_view container);
std::string ContainerFile(std::string_view app, std::string_view container);
std::string ContainerService(std::string_view app, std::string_view container);
std::string ImageFile(std::string_view app, std::string_view container);
std::string ImageService(std::string_view app, std::string_view container);

namespace internal {

// The lines joined by line feeds with one final line feed.
std::string join(const std::vector<std::string>& lines);
// An "Environment=" line that quadlet and systemd read back as exactly one KEY=value word.
std::string environmentLine(std::string_view key, std::string_view value);
// bin_dir + "/pelmor-guest-agent".
std::string agentBin(const apps::GuestFolders& folders);

}  // namespace internal

}  // namespace pelmor::quadlet
