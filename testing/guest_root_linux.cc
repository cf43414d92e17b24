/*
 * Gets a root folder from a build script, gives the process private mounts over it, and turns
 * command lines into chroot calls. The path that BuildGuestRoot returns is what the two functions
 * after it take. PrivateGuestRoot has to succeed before a command from InGuestRoot runs, because
 * InGuestRoot only adds words and mounts nothing.
 */
#include "testing/guest_root.h"

#include <fmt/format.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>

#include "base/context.h"
#include "base/process.h"
#include "base/strings.h"

namespace pelmor::testing {
namespace {

constexpr char kBuilder[] = PELMOR_SOURCE_DIR "/tests/guest/build-guest-root";
constexpr auto kBuild = std::chrono::minutes(40);

base::Status mountAt(const char* source, const std::string& target, const char* type,
                     unsigned long flags, const char* data) {
  if (::mount(source, target.c_str(), type, flags, data) != 0) {
    return base::Fail(base::Error::FromErrno(errno, "mount", target));
  }
  return {};
}

}  // namespace

std::string GuestRootMissing() {
  if (::geteuid() != 0) return "the guest's root is built as root (mmdebstrap)";
  if (!base::LookPath("mmdebstrap")) return "mmdebstrap is not installed (see scripts/packages)";
  return "";
}

base::Result<std::string> BuildGuestRoot() {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kBuild);
  base::RunOptions separate;
  // Standard output carries the path and the error stream explains a failure, so the two must not
  // mix.
  separate.output = base::OutputMode::kSeparate;
  base::RunResult result = base::Run(ctx, {kBuilder}, separate);
  cancel();
  if (!result.ok()) {
    return base::Fail(base::Wrapf(result.status.error(), "build-guest-root: {}",
                                  base::TrimSpace(result.error_output)));
  }
  return std::string(base::TrimSpace(result.output));
}

base::Status PrivateGuestRoot(const std::string& root) {
  // This comes first so that the mounts below change only this process's copy of the mount table.
  if (::unshare(CLONE_NEWNS) != 0) return base::Fail(base::Error::FromErrno(errno, "unshare"));
  // Nothing mounted here may reach the machine's own namespace.
  if (auto s = mountAt(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr); !s) return s;
  for (const char* folder : {"/run", "/tmp"}) {
    if (auto s = mountAt("tmpfs", root + folder, "tmpfs", 0, "mode=0755"); !s) return s;
  }
  for (const char* folder : {"/proc", "/sys", "/dev"}) {
    // MS_REC brings along what is mounted deeper, such as /dev/pts.
    if (auto s = mountAt(folder, root + folder, nullptr, MS_BIND | MS_REC, nullptr); !s) return s;
  }
  return {};
}

std::vector<std::string> InGuestRoot(const std::string& root, std::vector<std::string> argv) {
  // {"ls", "/"} becomes {"chroot", root, "ls", "/"}.
  argv.insert(argv.begin(), {"chroot", root});
  return argv;
}

}  // namespace pelmor::testing
