/*
 * Keeps the files tier within its share of the data volume. roomStep reads the volume's usage and
 * the qgroup tree and derives a cap, a target for free room and the room left. While that is under
 * the target, it deletes backed-up kept copies first and then versions from the oldest, reading
 * the tree again after each deletion; last it sets the qgroup limits. Volume and slack stay as
 * first read, while the other figures follow the tree. Failures are gathered in the result.
 */
#include "agent/guestagent/files/files_room.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "agent/guestagent/apps/area_group.h"
#include "agent/guestagent/core/paths.h"
#include "agent/guestagent/ring/snapshot_removal.h"
#include "base/json.h"
#include "base/parse_int.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/strings.h"

namespace pelmor::guestagent::internal {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kGiB = int64_t{1} << 30;
constexpr int64_t kSmallVolume = 50 * kGiB;
constexpr int64_t kSmallSlackBase = 256 << 20;
constexpr int64_t kSlackBase = kGiB;
constexpr int64_t kMinDataMargin = 300000000;
constexpr int64_t kMinTarget = 1000000000;
constexpr int64_t kMinReserve = 300000000;
// Versions this young are the household's recent history: shedding them makes the tier short.
constexpr base::Duration kShortBelow = 5 * 24h;
// Versions no older than this are not shed, however little room is left.
constexpr base::Duration kShedAfter = 24h;

std::string line(std::string_view what, const base::Error& error) {
  return std::string(what) + ": " + error.message();
}

// Fills the figures that follow from the tree, keeping volume and slack.
void fill(RoomFigures& f, const QgroupTree& tree) {
  auto files = tree.groups.find(parentQgroup(kFilesTierGroup));
  f.files_used = files == tree.groups.end() ? 0 : files->second.referenced;
  // Whatever the tree charges outside the files tier counts as data.
  f.data_used = tree.charged() - f.files_used;
  // With a volume of 100 GB, 40 GB of data and 2 GB of slack, the margin is a fifth of the data, 8
  // GB, so the cap is 50 GB and the target 2.5 GB. When data leaves nothing over, the cap is 0 and
  // not negative.
  f.files_cap = std::max<int64_t>(
      f.volume - f.data_used - std::max(f.data_used / 5, kMinDataMargin) - f.slack, 0);
  f.target = std::max(f.files_cap / 20, kMinTarget);
  // Negative when the tier uses more than its cap, which is below any target and so leads to
  // shedding.
  f.files_free = f.files_cap - f.files_used;
}

struct Allowance {
  int64_t free_room = 0;
  int64_t reserve = 0;
};

void setLimit(const RunCheckedFunc& run, const std::string& group, int64_t limit, int64_t current,
              std::string_view what, std::vector<std::string>& errors) {
  // An unchanged limit runs no command. A failed one is noted, and the limits after it are still
  // tried.
  if (limit == current) return;
  if (base::Status set =
          run("btrfs", {"qgroup", "limit", std::to_string(limit), group, std::string(kDataVolume)});
      !set) {
    errors.push_back(line(what, set.error()));
  }
}

void setLimits(const RunCheckedFunc& run, const QgroupTree& tree, const RoomFigures& f,
               std::vector<std::string>& errors) {
  const std::string files_parent = parentQgroup(kFilesTierGroup);
  const std::string data_parent = parentQgroup(kDataTierGroup);
  // at() throws when the files group is not in the tree, so the caller has to check for it first.
  setLimit(run, files_parent, f.files_cap, tree.groups.at(files_parent).limit,
           "set the files tier's limit", errors);
  // Apps under the data parent may grow into what is free on the whole volume, apps under the
  // files parent only into the tier's own room. A level-1 group that neither parent holds keeps
  // its limit.
  const std::pair<std::string, Allowance> parents[] = {
      {data_parent,
       {f.volume - f.slack - f.data_used - f.files_used, std::max(f.volume / 100, kMinReserve)}},
      {files_parent, {f.files_free, std::max(f.files_cap / 100, kMinReserve)}},
  };
  for (const auto& [id, group] : tree.groups) {
    if (!id.starts_with("1/")) continue;
    for (const auto& [parent, allowance] : parents) {
      if (!tree.holds(parent, id)) continue;
      setLimit(run, id, appLimit(allowance.free_room, allowance.reserve, group.referenced),
               group.limit, "set " + id + "'s limit", errors);
    }
  }
}

}  // namespace

base::Result<VolumeUsage> parseVolumeUsage(std::string_view output) {
  VolumeUsage usage;
  std::vector<base::Error> errors;
  // Notes a bad number and lets the reading go on, so that the error names all of them at once.
  auto integer = [&errors](std::string_view text, int64_t& out) {
    if (std::optional<int64_t> n = base::ParseInt64(text)) {
      out = *n;
    } else {
      errors.push_back(
          base::Errorf("strconv.ParseInt: parsing {}: invalid syntax", base::Quote(text)));
    }
  };
  for (const std::string& raw : base::Split(output, "\n")) {
    std::string_view text = base::TrimSpace(raw);
    // Labels count only at the start of a trimmed line, so the "Used:" inside the per-profile
    // lines of btrfs is not taken. The offsets below are the labels' lengths.
    if (text.starts_with("Device size:")) {
      integer(base::TrimSpace(text.substr(12)), usage.size);
    } else if (text.starts_with("Used:")) {
      integer(base::TrimSpace(text.substr(5)), usage.used);
    } else if (text.starts_with("Metadata ratio:")) {
      std::string_view ratio = base::TrimSpace(text.substr(15));
      if (std::optional<double> n = base::json_internal::ParseFloat(ratio, false)) {
        usage.metadata_ratio = *n;
      } else {
        errors.push_back(
            base::Errorf("strconv.ParseFloat: parsing {}: invalid syntax", base::Quote(ratio)));
      }
    }
  }
  if (!errors.empty()) {
    return base::Fail(base::Wrapf(base::Join(errors).error(), "btrfs filesystem usage"));
  }
  // Zero also stands for a label that was not found. Going on with it would leave out the
  // metadata's share of the slack, or work with a volume of no size.
  if (usage.size == 0 || usage.used == 0 || usage.metadata_ratio == 0) {
    return base::Fail(base::Error("btrfs filesystem usage names no size, used or metadata ratio"));
  }
  return usage;
}

base::Result<VolumeUsage> volumeUsage(const base::Context& ctx, Executor& executor) {
  // With -b btrfs prints plain bytes, which the integer parsing needs.
  base::RunResult shown =
      executor.Run(ctx, "btrfs", {"filesystem", "usage", "-b", std::string(kDataVolume)});
  if (!shown.ok()) {
    return base::Fail(base::ErrorWithOutput("btrfs filesystem usage", shown.status.error(),
                                            shown.output, base::BlankOutput::kKeep));
  }
  return parseVolumeUsage(shown.output);
}

RoomFigures roomFigures(const VolumeUsage& usage, const QgroupTree& tree) {
  RoomFigures f;
  f.volume = usage.size;
  const int64_t base = f.volume <= kSmallVolume ? kSmallSlackBase : kSlackBase;
  // A 40 GiB volume with metadata ratio 2 sets aside 256 MiB twice, 512 MiB. The tenth of the
  // volume is the smaller one only below 2.5 GiB there.
  const double metadata = static_cast<double>(std::min(f.volume / 10, base)) * usage.metadata_ratio;
  // Space in use that no qgroup is charged for is slack as well. The floor of 0 covers a tree that
  // charges more than the volume reports.
  f.slack = static_cast<int64_t>(std::trunc(metadata)) +
            std::max<int64_t>(usage.used - tree.charged(), 0);
  fill(f, tree);
  return f;
}

RoomFigures refigure(const RoomFigures& first, const QgroupTree& tree) {
  // The slack must not be worked out again from the first usage: a deletion lowers what the tree
  // charges, the difference would count as new slack, and the room just won would vanish from the
  // cap.
  RoomFigures f{.volume = first.volume, .slack = first.slack};
  fill(f, tree);
  return f;
}

int64_t appLimit(int64_t free_room, int64_t reserve, int64_t referenced) {
  // Holds back a tenth or the reserve, whichever is less. With 10 GB free, 2 GB referenced and a
  // reserve of 1 GB, x is 12 GB and the limit 11 GB, since nine tenths would be only 10.8 GB.
  const int64_t x = free_room + referenced;
  return std::max<int64_t>(std::max(x * 9 / 10, x - reserve), 0);
}

RoomResult roomStep(const base::Context& ctx, Executor& executor, const RunCheckedFunc& run,
                    base::Time now, const std::vector<FileVersion>& versions,
                    const std::vector<KeptCopy>& kept) {
  RoomResult room;
  base::Result<VolumeUsage> usage = volumeUsage(ctx, executor);
  if (!usage) {
    room.errors.push_back(line("read the volume's usage", usage.error()));
    return room;
  }
  base::Result<QgroupTree> tree = readQgroups(ctx, executor);
  if (!tree) {
    room.errors.push_back(line("read the quota tree", tree.error()));
    return room;
  }
  // A volume without a files group has no tier to bound, which is no error.
  if (!tree->groups.contains(parentQgroup(kFilesTierGroup))) return room;
  // A reference, so each new set of figures in the loop lands in the result.
  RoomFigures& f = room.figures;
  f = roomFigures(*usage, *tree);

  std::vector<std::string> copies;
  // The backups are looked up only when room is wanted, and a copy without one is not deleted.
  if (f.files_free < f.target) {
    for (const KeptCopy& copy : kept) {
      if (backedUp(executor, copy.path)) copies.push_back(copy.path);
    }
  }
  std::vector<FileVersion> old;
  for (const FileVersion& version : versions) {
    if (now - version.at > kShedAfter) old.push_back(version);
  }
  std::ranges::stable_sort(old, {}, &FileVersion::at);

  size_t next_copy = 0, next_version = 0;
  while (f.files_free < f.target) {
    std::string path;
    base::Status deleted;
    if (next_copy < copies.size()) {
      path = copies[next_copy++];
      deleted = deleteSnapshot(run, path, kKeptCopyFiles);
    } else {
      const bool none = next_version >= old.size();
      // A version 3 days old is still shed, but the tier is then reported short, as it is when
      // nothing is left to shed.
      if (none || now - old[next_version].at < kShortBelow) room.is_short = true;
      if (none) break;
      path = old[next_version++].path;
      deleted = deleteSnapshot(run, path, kVersionFiles);
    }
    // The index has already moved on, so a failed deletion is not tried again and the loop still
    // ends.
    if (!deleted) {
      room.errors.push_back(line("shed " + path, deleted.error()));
      continue;
    }
    room.shed.push_back(path);
    // btrfs frees a deleted subvolume in the background. Without this wait the tree would still
    // charge for it, and the loop would shed more than it needs.
    if (base::Status synced = run("btrfs", {"subvolume", "sync", std::string(kDataVolume)});
        !synced) {
      room.errors.push_back(line("wait for the cleaner", synced.error()));
      break;
    }
    base::Result<QgroupTree> again = readQgroups(ctx, executor);
    // Without a fresh tree the effect of the deletion is unknown, so shedding stops here.
    if (!again) {
      room.errors.push_back(line("re-read the quota tree", again.error()));
      break;
    }
    *tree = std::move(*again);
    f = refigure(f, *tree);
  }
  // Runs after a break too, with the last figures known. The group is looked for again because the
  // tree may have been replaced since the first check.
  if (tree->groups.contains(parentQgroup(kFilesTierGroup))) setLimits(run, *tree, f, room.errors);
  return room;
}

}  // namespace pelmor::guestagent::internal
