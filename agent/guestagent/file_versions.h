// The files tier's hourly versions: read-only copies of each app's files area, named as ring
// members with the trigger "clock", in their own folder.
#pragma once

#include <string>
#include <vector>

#include "agent/guestagent/executor.h"
#include "base/context.h"
#include "base/time.h"

namespace pelmor::guestagent::internal {

inline constexpr char kFilesVersionsDir[] = "/var/lib/pelmor/files/.snapshots";

struct FileVersion {
  std::string app;
  std::string path;
  base::Time at = base::kZeroTime;
};

// Every version in the folder, in name order; none when the folder cannot be listed.
std::vector<FileVersion> fileVersions(const base::Context& ctx, Executor& executor);

}  // namespace pelmor::guestagent::internal
