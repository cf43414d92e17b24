/*
 * Builds the version text from the stamped build version in the state and the VM release's
 * manifest.
 */
#include "agent/cli/version_lines.h"

#include <fmt/format.h>

#include "agent/cli/state.h"
#include "agent/install/manifest.h"

namespace pelmor::cli {

std::string versionLines(const std::string& record) {
  const std::string& version = state().version;
  std::string vm;
  // A failed read becomes part of the line, so the caller gets both lines whatever the record
  // holds.
  if (base::Result<install::Manifest> manifest = install::ReadManifest(record); !manifest) {
    vm = fmt::format("unknown ({})", manifest.error());
  } else {
    vm = manifest->version.empty() ? "unknown" : manifest->version;
  }
  return fmt::format("pelmor {}\nvm     {}\n",
                     version.empty() ? "development build (no version stamped)" : version, vm);
}

}  // namespace pelmor::cli
