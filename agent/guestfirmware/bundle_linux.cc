/*
 * Tells a pushed program set from the image's own copy by where the running program lies: its path
 * comes from /proc/self/exe, and RELEASE is read only if its folder is the bin folder.
 */
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "agent/guestfirmware/bundle.h"
#include "base/strings.h"

namespace pelmor::guestfirmware {

std::string RunningBundleOf(Executor& executor, const std::string& self_path,
                            const std::string& bin_dir) {
  auto slash = self_path.rfind('/');
  // The folder must match as text, so a program in a subfolder does not count.
  if (slash == std::string::npos || self_path.substr(0, slash) != bin_dir) return "";
  auto release = executor.ReadFile(bin_dir + "/RELEASE");
  return release ? std::string(base::TrimSpace(*release)) : "";
}

std::string RunningBundle(Executor& executor) {
  // The running image's path does not change while the process lives; every hello asks.
  static const std::string self = [] {
    char path[PATH_MAX];
    // readlink adds no terminating zero; the string is built from the returned length.
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
  }();
  if (self.empty()) return "";
  // A variable set to empty counts as unset.
  const char* bin_dir = std::getenv("PELMOR_BIN_DIR");
  return RunningBundleOf(executor, self, bin_dir && *bin_dir ? bin_dir : "/var/lib/pelmor-bin");
}

}  // namespace pelmor::guestfirmware
