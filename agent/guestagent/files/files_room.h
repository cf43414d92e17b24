// The files tier's room: how much of the data volume the tier may hold, what it sheds to keep a
// margin free, and the quota limits that keep any one app from taking the last of the space.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/guestagent/core/executor.h"
#include "agent/guestagent/files/file_versions.h"
#include "agent/guestagent/files/kept_copies.h"
#include "agent/guestagent/storage/qgroups.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace pelmor::guestagent::internal {

struct VolumeUsage {
  int64_t size = 0;  // the device's bytes
  int64_t used = 0;  // bytes the file system uses, metadata included
  double metadata_ratio = 0;
};

// `btrfs filesystem usage -b` of the data volume.
base::Result<VolumeUsage> volumeUsage(const base::Context& ctx, Executor& executor);
// Its output read; the errors of every line that does not parse, joined.
base::Result<VolumeUsage> parseVolumeUsage(std::string_view output);

// The room's figures in bytes; all zero until the volume and the quota tree were read.
struct RoomFigures {
  int64_t volume = 0;
  int64_t slack = 0;  // held back for metadata and unaccounted use
  int64_t data_used = 0;
  int64_t files_used = 0;
  int64_t files_cap = 0;
  int64_t files_free = 0;  // negative when the tier is over its cap
  int64_t target = 0;      // the free room shedding aims for
};

// The figures of a volume whose tree has the files parent group.
RoomFigures roomFigures(const VolumeUsage& usage, const QgroupTree& tree);
// The same after a shed, from a fresh tree: volume and slack keep their first values.
RoomFigures refigure(const RoomFigures& first, const QgroupTree& tree);
// The limit of an app group under a parent with `free_room` and `reserve`.
int64_t appLimit(int64_t free_room, int64_t reserve, int64_t referenced);

struct RoomResult {
  RoomFigures figures;
  std::vector<std::string> shed;
  bool is_short = false;  // the margin needed versions younger than 5 days, or was not met
  std::vector<std::string> errors;
};

// Measures, sheds backed-up kept copies and then versions older than 24 h while the margin is
// not free, and sets the limits that changed. `run` words the commands' failures.
RoomResult roomStep(const base::Context& ctx, Executor& executor, const RunCheckedFunc& run,
                    base::Time now, const std::vector<FileVersion>& versions,
                    const std::vector<KeptCopy>& kept);

}  // namespace pelmor::guestagent::internal
