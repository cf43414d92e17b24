// The quota groups of app areas: every area and every snapshot of one is charged to a group of
// its app, and the app groups hang under one parent per kind of tier, so that usage, the cache
// rule and the storage limits can all read one tree.
#pragma once

#include <string>
#include <string_view>

#include "agent/guestagent/core/executor.h"
#include "base/context.h"
#include "base/error.h"

namespace pelmor::guestagent::internal {

// Tier numbers: the data, cache and unversioned areas of an app share its data group; its files
// area, versions and kept copies are charged to its files group.
inline constexpr int kDataTierGroup = 1;
inline constexpr int kFilesTierGroup = 2;

// "1/" and k * 2^40 + H, H the first five bytes of the SHA-256 of the app name read big-endian:
// the two tier numbers never collide, and two apps only when their digests share five bytes.
std::string appQgroup(int tier_number, std::string_view app);
// "2/" and k * 2^40: the parent of every app group of that tier number.
std::string parentQgroup(int tier_number);

// Where an area lies on the volume.
struct AreaPlace {
  int tier_number = 0;
  std::string app;
};

// The tier number and app of /var/lib/pelmor/<tier>/<app> (compared after cleaning); any other
// path fails with "%s is not an app's area on the volume".
base::Result<AreaPlace> areaOf(std::string_view path);

// Makes sure the area's app group exists and sits under its tier parent, and returns the group
// to pass to `btrfs subvolume create -i` or `snapshot -i`. A group already in place costs one
// `btrfs qgroup show`. Callers may overlap: the final read of the tree decides, so a create that
// lost a race to another caller does no harm.
base::Result<std::string> areaGroup(const base::Context& ctx, Executor& executor,
                                    std::string_view path);

}  // namespace pelmor::guestagent::internal
