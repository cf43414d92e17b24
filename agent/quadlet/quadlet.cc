#include "agent/quadlet/quadlet.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "agent/apps/apps.h"

namespace pelmor::quadlet {
namespace {

using manifest::Container;
using manifest::Manifest;

std::string podLines(const Manifest& m, std::string_view address) {
  std::vector<std::string> lines = {"[Pod]", "PodName=" + PodName(m.name), "ExitPolicy=continue"};
  if (m.HostNetwork()) {
    lines.push_back("Network=host");
  } else {
    lines.push_back("Network=pelmor");
    // Ports are published only on an addressed pod; the host renders without one.
    if (!address.empty()) {
      lines.push_back("IP=" + std::string(address));
      for (std::int64_t port : m.ports)
        lines.push_back(fmt::format("PublishPort={}:{}", port, port));
    }
  }
  return internal::join(lines);
}

std::string containerLines(const Manifest& m, const Container& c,
                           const apps::GuestFolders& folders) {
  std::vector<std::string> lines = {
      "[Container]",      "ContainerName=" + ContainerName(m.name, c.name),
      "Image=" + c.image, "Pod=" + PodFile(m.name),
      "Pull=never",
  };
  // Sorted so that the manifest's order of mounts does not change the text.
  std::vector<manifest::Mount> mounts = c.mounts;
  std::sort(mounts.begin(), mounts.end(),
            [](const manifest::Mount& a, const manifest::Mount& b) { return a.path < b.path; });
  for (const manifest::Mount& mount : mounts) {
    lines.push_back(
        fmt::format("Volume={}/{}:{}", Area(mount.tier, m.name), mount.dir, mount.path));
  }
  for (const std::string& volume : apps::Volumes(m, c, folders))
    lines.push_back("Volume=" + volume);
  if (std::string user = apps::User(m, c); !user.empty()) lines.push_back("User=" + user);
  if (std::string caps = apps::Capabilities(m, c); !caps.empty()) {
    lines.push_back("AddCapability=" + caps);
  }
  // std::map iterates its keys in byte order.
  for (const auto& [key, value] : c.env) lines.push_back(internal::environmentLine(key, value));
  lines.insert(lines.end(), {"", "[Service]", "Restart=always", "RestartSec=5"});
  if (m.min_memory_mb > 0) {
    // Unsigned so that an absurd stated need wraps as Go's int does instead of being undefined.
    auto limit = static_cast<std::int64_t>(static_cast<std::uint64_t>(m.min_memory_mb) *
                                           static_cast<std::uint64_t>(kMemoryLimitFactor));
    lines.push_back(fmt::format("MemoryMax={}M", limit));
    lines.push_back(fmt::format("MemorySwapMax={}M", m.min_memory_mb));
  }
  // The hooks snapshot the data tier around each run; "-" keeps their failure from the unit.
  if (c.UsesTier("data")) {
    const std::string bin = internal::agentBin(folders);
    lines.push_back(fmt::format("ExecStartPre=-{} --app-starting={}", bin, m.name));
    lines.push_back(fmt::format("ExecStopPost=-{} --app-stopped={}", bin, m.name));
  }
  return internal::join(lines);
}

void addImage(Rendered& r, const Manifest& m, const Container& c, std::vector<std::string> lines) {
  r.files[ImageFile(m.name, c.name)] = internal::join(lines);
  std::string unit = ImageService(m.name, c.name);
  r.image_refs[unit] = c.image;
  r.image_units.push_back(std::move(unit));
}

}  // namespace

std::string Rendered::String() const {
  std::string out;
  for (const auto& [name, text] : files) out += fmt::format("--- {} ---\n{}", name, text);
  return out;
}

base::Result<Rendered> Render(const Manifest& m, std::string_view address,
                              const apps::GuestFolders& folders) {
  if (auto s = m.Validate(); !s) return base::Fail(s.error());
  Rendered r;
  r.files[PodFile(m.name)] = podLines(m, address);
  r.units.push_back(PodService(m.name));
  const std::string timeout =
      fmt::format("TimeoutStartSec={}",
                  std::chrono::duration_cast<std::chrono::seconds>(PullTimeout(m.size)).count());
  for (const Container& c : m.containers) {
    r.files[ContainerFile(m.name, c.name)] = containerLines(m, c, folders);
    r.units.push_back(ContainerService(m.name, c.name));
    r.container_units.push_back(ContainerService(m.name, c.name));
    addImage(r, m, c, {"[Image]", "Image=" + c.image, "", "[Service]", timeout, "PrivateTmp=true"});
  }
  r.address = std::string(address);
  return r;
}

base::Result<Rendered> Images(const Manifest& m) {
  if (auto s = m.Validate(); !s) return base::Fail(s.error());
  Rendered r;
  for (const Container& c : m.containers) addImage(r, m, c, {"[Image]", "Image=" + c.image});
  return r;
}

std::vector<std::string> Subdirs(const Manifest& m) {
  std::vector<std::string> dirs;
  for (const Container& c : m.containers) {
    for (const manifest::Mount& mount : c.mounts) dirs.push_back(mount.tier + "/" + mount.dir);
  }
  std::sort(dirs.begin(), dirs.end());
  dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
  return dirs;
}

base::Duration PullTimeout(std::int64_t size) {
  if (size <= 0) return kImagePullTimeout;
  // size * 8 / rate without the overflow of size * 8: a signed size is below 2^63, so the
  // quotient and remainder of size by the rate keep every step in range.
  std::int64_t seconds = size / kPullBitrate * 8 + size % kPullBitrate * 8 / kPullBitrate;
  // Any real download is far below this; past it the time-out saturates instead of wrapping.
  constexpr std::int64_t kMaxSeconds =
      std::numeric_limits<std::int64_t>::max() / 1'000'000'000 -
      std::chrono::duration_cast<std::chrono::seconds>(kPullAllowance).count();
  return std::chrono::seconds(std::min(seconds, kMaxSeconds)) + kPullAllowance;
}

std::string Area(std::string_view tier, std::string_view app) {
  return fmt::format("/var/lib/pelmor/{}/{}", tier, app);
}

std::string PodName(std::string_view app) { return fmt::format("pelmor-{}", app); }
std::string PodFile(std::string_view app) { return PodName(app) + ".pod"; }
std::string PodService(std::string_view app) { return PodName(app) + "-pod.service"; }
std::string ContainerName(std::string_view app, std::string_view container) {
  return fmt::format("pelmor-{}-{}", app, container);
}
std::string ContainerFile(std::string_view app, std::string_view container) {
  return ContainerName(app, container) + ".container";
}
std::string ContainerService(std::string_view app, std::string_view container) {
  return ContainerName(app, container) + ".service";
}
std::string ImageFile(std::string_view app, std::string_view container) {
  return ContainerName(app, container) + ".image";
}
std::string ImageService(std::string_view app, std::string_view container) {
  return ContainerName(app, container) + "-image.service";
}

namespace internal {

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) {
    out += line;
    out += '\n';
  }
  return out;
}

// Quadlet splits the value at white space honouring quotes and C escapes, then hands each word
// to podman inside ExecStart, where systemd expands "%" specifiers and "$" variables. So the
// whole KEY=value goes in double quotes with "\" and '"' escaped, and "%" and "$" doubled:
// otherwise a value with a space breaks apart and a crafted one injects another variable.
std::string environmentLine(std::string_view key, std::string_view value) {
  std::string line = "Environment=\"";
  line += key;
  line += '=';
  for (char c : value) {
    switch (c) {
      case '\\':
      case '"':
        line += '\\';
        line += c;
        break;
      case '%':
      case '$':
        line += c;
        line += c;
        break;
      default:
        line += c;
    }
  }
  line += '"';
  return line;
}

std::string agentBin(const apps::GuestFolders& folders) {
  return folders.bin_dir + "/pelmor-guest-agent";
}

}  // namespace internal

}  // namespace pelmor::quadlet
