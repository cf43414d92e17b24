/*
 * Turns an area's path into btrfs quota group ids and makes the group when it is not there yet.
 * areaGroup gets the tier number and app from areaOf, computes both ids, reads the tree, runs the
 * missing steps and reads the tree again. The ids depend on nothing but the tier number and the
 * app name, so none has to be stored and overlapping callers arrive at the same group.
 */
#include "agent/guestagent/apps/area_group.h"

#include <cstdint>
#include <vector>

#include "agent/guestagent/core/paths.h"
#include "agent/guestagent/storage/qgroups.h"
#include "base/crypto/sha256.h"
#include "base/process.h"
#include "base/strings.h"

namespace pelmor::guestagent::internal {

namespace {

// Five bytes have 2^40 values, so a hash cannot spill into the next tier number's range: tier 1
// covers 2^40 up to 2^41 - 1, and tier 2 begins at 2^41.
constexpr uint64_t kTierSpan = uint64_t{1} << 40;

// Runs `btrfs qgroup <args> /var/lib/pelmor`; a failure reads "btrfs qgroup %s: %w: %s".
std::optional<base::Error> qgroupStep(const base::Context& ctx, Executor& executor,
                                      std::vector<std::string> args) {
  // Built before "qgroup" and the volume join the arguments, so the error names the step without
  // the mount path.
  std::string what = "btrfs qgroup " + base::Join(args, " ");
  args.insert(args.begin(), "qgroup");
  args.push_back(kDataVolume);
  base::RunResult ran = executor.Run(ctx, "btrfs", args);
  if (ran.ok()) return std::nullopt;
  return base::ErrorWithOutput(what, ran.status.error(), ran.output, base::BlankOutput::kKeep);
}

}  // namespace

std::string appQgroup(int tier_number, std::string_view app) {
  const std::string digest = crypto::Sha256(app);
  uint64_t h = 0;
  // The cast keeps a byte of 0x80 or more from being sign-extended over the higher bits. For "abc"
  // the bytes ba 78 16 bf 8f give 800878673807, and tier 1 adds 1099511627776, which makes
  // "1/1900390301583".
  for (int i = 0; i < 5; ++i) h = (h << 8) | static_cast<unsigned char>(digest[i]);
  return "1/" + std::to_string(static_cast<uint64_t>(tier_number) * kTierSpan + h);
}

std::string parentQgroup(int tier_number) {
  return "2/" + std::to_string(static_cast<uint64_t>(tier_number) * kTierSpan);
}

base::Result<AreaPlace> areaOf(std::string_view path) {
  const std::string cleaned = CleanPath(path);
  // Without a slash, npos makes both folder and app the whole string, and such a folder matches no
  // tier below.
  const size_t slash = cleaned.rfind('/');
  const std::string folder = cleaned.substr(0, slash);
  const std::string app = cleaned.substr(slash + 1);
  const std::string root = std::string(kDataVolume) + "/";
  int tier_number = 0;
  // The folder is compared whole, so a path one level deeper, such as data/photos/config, is
  // refused along with unknown tiers.
  if (folder == root + "data" || folder == root + "cache" || folder == root + "unversioned") {
    tier_number = kDataTierGroup;
  } else if (folder == root + "files") {
    tier_number = kFilesTierGroup;
  }
  // Zero is no tier's number, so it can stand for "no tier matched".
  if (tier_number == 0 || app.empty()) {
    return base::Fail(base::Errorf("{} is not an app's area on the volume", path));
  }
  return AreaPlace{tier_number, app};
}

base::Result<std::string> areaGroup(const base::Context& ctx, Executor& executor,
                                    std::string_view path) {
  auto place = areaOf(path);
  if (!place) return base::Fail(place.error());
  const std::string group = appQgroup(place->tier_number, place->app);
  const std::string parent = parentQgroup(place->tier_number);

  auto before = readQgroups(ctx, executor);
  if (!before) return base::Fail(before.error());
  if (before->holds(parent, group)) return group;

  // Every step runs whatever the one before reported: a create that fails because another
  // caller made the group first must not keep the assign from running.
  std::vector<base::Error> failures;
  // Failures are only collected here; they become the error text if the second read still finds
  // the group out of place.
  auto step = [&](std::vector<std::string> args) {
    if (auto failed = qgroupStep(ctx, executor, std::move(args))) failures.push_back(*failed);
  };
  if (!before->groups.contains(parent)) step({"create", parent});
  if (!before->groups.contains(group)) step({"create", group});
  // The assign comes last because it needs both groups to exist, and it also covers a group that
  // exists without its parent.
  step({"assign", group, parent});

  auto after = readQgroups(ctx, executor);
  if (!after) return base::Fail(after.error());
  if (after->holds(parent, group)) return group;
  base::Error why =
      failures.empty() ? base::Error("every step reported success") : base::Join(failures).error();
  return base::Fail(
      base::Wrapf(why, "{} is not in {} under {} after making it", path, group, parent));
}

}  // namespace pelmor::guestagent::internal
