/*
 * Turns a test's wishes into one run of the builder script and takes the image's path from what
 * the script prints. GuestImageMissing is the cheap check to make first, since BuildGuestImage
 * does not repeat it. SystemStorePath is plain string work and touches no file.
 */
#include <unistd.h>

#include <chrono>

#include "base/context.h"
#include "base/process.h"
#include "base/strings.h"
#include "testing/platform/guest_image.h"

namespace pelmor::testing {

namespace {

constexpr char kBuilder[] = PELMOR_SOURCE_DIR "/tests/guest/build-guest-image";
constexpr auto kBuild = std::chrono::minutes(40);

}  // namespace

std::string GuestImageMissing() {
  // Root is checked before the tools, and the first obstacle found is the one named.
  if (geteuid() != 0) return "the system image needs root (mmdebstrap, cgroups)";
  for (const char* tool : {"qemu-system-x86_64", "qemu-img", "mmdebstrap", "mke2fs", "syslinux",
                           "mcopy", "mkfs.fat", "sfdisk"}) {
    if (!base::LookPath(tool))
      return fmt::format("{} is not installed (see scripts/packages)", tool);
  }
  return "";
}

base::Result<GuestImage> BuildGuestImage(const std::string& agent,
                                         const std::vector<std::string>& stand_ins,
                                         const std::vector<std::string>& programs,
                                         const std::string& system) {
  std::vector<std::string> argv = {kBuilder};
  if (!system.empty()) {
    argv.push_back("--system");
    argv.push_back(system);
  }
  for (const std::string& unit : stand_ins) {
    argv.push_back("--stand-in");
    argv.push_back(unit);
  }
  for (const std::string& program : programs) {
    argv.push_back("--program");
    argv.push_back(program);
  }
  argv.push_back(agent);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kBuild);
  base::RunOptions separate;
  // The streams stay apart because the whole of standard output is taken as the path; a progress
  // line mixed in would become part of it.
  separate.output = base::OutputMode::kSeparate;
  base::RunResult result = base::Run(ctx, argv, separate);
  cancel();
  if (!result.ok()) {
    return base::Fail(base::Wrapf(result.status.error(), "build-guest-image: {}",
                                  base::TrimSpace(result.error_output)));
  }
  return GuestImage{std::string(base::TrimSpace(result.output)), result.error_output};
}

std::string SystemStorePath(const std::string& system) {
  // As the builder names it: a store hash of zeros, the name telling the systems apart.
  return "/nix/store/" + std::string(32, '0') + "-pelmor-system-" + system;
}

}  // namespace pelmor::testing
