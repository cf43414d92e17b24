// Removing a read-only copy (a version, a kept copy) and the files that describe it.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "agent/guestagent/core/executor.h"
#include "base/error.h"

namespace pelmor::guestagent::internal {

// The sidecar alone: what a version has.
inline constexpr std::array<std::string_view, 1> kVersionFiles = {".json"};
// The sidecar and the app record: what a kept copy may have.
inline constexpr std::array<std::string_view, 2> kKeptCopyFiles = {".json", ".app.json"};

// Deletes the subvolume and, once it is gone, path + each suffix with `rm -f`. The subvolume
// goes first, so a failure never leaves a copy without its description.
base::Status deleteSnapshot(const RunCheckedFunc& run, const std::string& path,
                            std::span<const std::string_view> suffixes);

}  // namespace pelmor::guestagent::internal
