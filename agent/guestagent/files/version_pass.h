// The version pass of a files tick: a read-only version of every app's files area that has none
// from the last hour, and the age rule applied to each app that got one.
#pragma once

#include <string>
#include <vector>

#include "agent/guestagent/core/executor.h"
#include "agent/guestagent/files/file_versions.h"
#include "base/context.h"
#include "base/time.h"

namespace pelmor::guestagent::internal {

struct VersionPassResult {
  std::vector<std::string> taken;     // paths of the versions taken
  std::vector<std::string> pruned;    // paths of the versions the age rule dropped
  std::vector<std::string> errors;    // one line per failure, in the order met
  std::vector<FileVersion> versions;  // the listing brought up to date
};

// `run` words the commands' failures; `versions` is the listing the tick started from.
VersionPassResult versionPass(const base::Context& ctx, Executor& executor,
                              const RunCheckedFunc& run, base::Time now,
                              const std::vector<std::string>& apps,
                              std::vector<FileVersion> versions);

}  // namespace pelmor::guestagent::internal
