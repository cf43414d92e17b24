// A copy of the data volume's LUKS header beside the data disk, for the household to keep with
// the flock id. The header holds the volume's key slots, so the copy is owner-only.
#pragma once

#include <cstddef>
#include <string>

#include "agent/host/core/data_folder.h"
#include "base/log.h"

namespace pelmor::host {

// The first 16 MiB of the data disk: LUKS2's header area with its key slots.
inline constexpr size_t kLuksHeaderSize = 16 * 1024 * 1024;

namespace internal {

// Copies the header of `data_disk` into data-header.img in its folder (paths joined as `paths`
// joins them) once the volume is LUKS-formatted; a copy of the full size is left alone.
// Failures are logged, never returned.
void backupLUKSHeader(const DataFolder& paths, const std::string& data_disk, const base::Logf& log);

}  // namespace internal

}  // namespace pelmor::host
