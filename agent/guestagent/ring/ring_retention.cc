/*
 * Decides which ring members to delete and which one is to be marked quiet, working on a list
 * sorted by the time in each member's name. RetentionPrune and QuietPoint only compute from the
 * entries they are given; pruneRing lists the ring, asks RetentionPrune and deletes what it
 * returns. Both look for the newest event and then at the member right after it, which is the
 * first one taken since the upset.
 */
#include "agent/guestagent/ring/ring_retention.h"

#include <algorithm>
#include <chrono>

#include "agent/guestagent/core/paths.h"
#include "agent/guestagent/ring/ring_members.h"

namespace pelmor::guestagent::internal {
namespace {

using namespace std::chrono_literals;
using manifest::SnapshotEntry;

// This hold and kUpdateHold run from the event's own time; the app record and from-backup holds
// run from the member's time. An old member with a fresh event is therefore still kept.
constexpr base::Duration kEventHold = 5 * 24h;
constexpr base::Duration kUpdateHold = 14 * 24h;
constexpr base::Duration kAppRecordHold = 7 * 24h;
constexpr base::Duration kFromBackupHold = 5 * 24h;
constexpr base::Duration kQuietAfterUpset = 5h;
constexpr base::Duration kQuietSpacing = 24h;

// Points into the caller's vector, which must outlive this and not be resized meanwhile.
struct Timed {
  const SnapshotEntry* entry;
  base::Time at;
};

// The entries whose names read, oldest first.
std::vector<Timed> byTime(const std::vector<SnapshotEntry>& entries) {
  std::vector<Timed> timed;
  timed.reserve(entries.size());
  for (const SnapshotEntry& entry : entries) {
    if (auto at = manifest::SnapshotMemberTime(entry.member)) timed.push_back({&entry, *at});
  }
  // Stable, so members with the same time keep their listed order and the last of them counts as
  // the newer.
  std::ranges::stable_sort(timed, {}, &Timed::at);
  return timed;
}

bool hasEvent(const Timed& t) { return t.entry->meta.event.has_value(); }
bool quiet(const Timed& t) { return manifest::Has(t.entry->meta.event, manifest::kReasonQuiet); }
// At most `hold` before `now`; an instant after `now` is young.
bool within(base::Time at, base::Time now, base::Duration hold) { return now - at <= hold; }

}  // namespace

std::vector<std::string> RetentionPrune(const std::vector<SnapshotEntry>& entries, base::Time now) {
  const std::vector<Timed> timed = byTime(entries);
  std::vector<std::string> dropped;
  if (timed.empty()) return dropped;
  const std::ptrdiff_t newest = std::ssize(timed) - 1;
  // Indexes into timed, -1 for none: d is the newest settled member, b the newest with an
  // app-update reason, e the newest with any event. The b rule below reads meta.event without a
  // test of its own, so it relies on Has being true only where there is an event.
  std::ptrdiff_t d = -1, b = -1, e = -1;
  for (std::ptrdiff_t i = newest; i >= 0 && (d < 0 || b < 0 || e < 0); --i) {
    const manifest::SnapshotMeta& meta = timed[i].entry->meta;
    if (d < 0 && !meta.pending) d = i;
    if (b < 0 && manifest::Has(meta.event, "app-update")) b = i;
    if (e < 0 && meta.event) e = i;
  }
  // c is the first member after the newest event, or the oldest when there are no events. With
  // four members and an upset at index 1, c is 2. A quiet newest event, or one on the newest
  // member, leaves no c.
  std::ptrdiff_t c = -1;
  if (e < 0) {
    c = 0;
  } else if (!quiet(timed[e]) && e != newest) {
    c = e + 1;
  }
  for (std::ptrdiff_t i = 0; i <= newest; ++i) {
    const manifest::SnapshotMeta& meta = timed[i].entry->meta;
    const bool stays =
        i == newest || i == c || i == d || meta.pending ||
        (meta.event && within(meta.event->at, now, kEventHold)) ||
        (i == b && within(meta.event->at, now, kUpdateHold)) ||
        (timed[i].entry->app && within(timed[i].at, now, kAppRecordHold)) ||
        (meta.trigger == manifest::kTriggerFromBackup && within(timed[i].at, now, kFromBackupHold));
    if (!stays) dropped.push_back(timed[i].entry->member);
  }
  return dropped;
}

std::optional<SnapshotEntry> QuietPoint(const std::vector<SnapshotEntry>& entries,
                                        std::string_view member) {
  const std::optional<base::Time> m = manifest::SnapshotMemberTime(member);
  if (!m) return std::nullopt;
  std::vector<Timed> earlier;
  for (const Timed& t : byTime(entries)) {
    if (t.entry->member != member && t.at < *m) earlier.push_back(t);
  }
  if (earlier.empty()) return std::nullopt;
  const std::ptrdiff_t newest = std::ssize(earlier) - 1;
  std::ptrdiff_t e = -1;
  for (std::ptrdiff_t i = newest; i >= 0 && e < 0; --i) {
    if (hasEvent(earlier[i])) e = i;
  }
  // Only one member can qualify here: the oldest if there was no event, else the first after the
  // upset. For a member taken at 10:00, a candidate from 05:00 is taken and one from 05:01 is not.
  if (e < 0 || (!quiet(earlier[e]) && e != newest)) {
    const Timed& candidate = earlier[e < 0 ? 0 : e + 1];
    if (*m - candidate.at >= kQuietAfterUpset) return *candidate.entry;
    return std::nullopt;
  }
  // The newest earlier member already has an event, be it an upset or a quiet mark, so there is
  // nothing to point at.
  if (hasEvent(earlier[newest])) return std::nullopt;
  // By now the newest event is known to be a quiet one with later members behind it, so the scan
  // finds it. The spacing runs from that member's time, not from its event's, and exactly 24 hours
  // is enough.
  for (std::ptrdiff_t i = newest; i >= 0; --i) {
    if (!quiet(earlier[i])) continue;
    if (*m - earlier[i].at < kQuietSpacing) return std::nullopt;
    break;
  }
  return *earlier[newest].entry;
}

void pruneRing(const base::Context& ctx, Executor& executor, const base::Logf& log,
               std::string_view app, base::Time now) {
  base::Result<std::vector<SnapshotEntry>> entries = listMembers(ctx, executor, app, log);
  if (!entries) {
    log("ring {}: could not read the ring to prune it: {}", app, entries.error());
    return;
  }
  const RunCheckedFunc run = MakeRunChecked(ctx, executor);
  for (const std::string& member : RetentionPrune(*entries, now)) {
    if (base::Status deleted = run("btrfs", {"subvolume", "delete", member}); !deleted) {
      log("ring {}: could not prune {}: {}", app, LastElement(member), deleted.error());
      // The sidecars stay with a member that could not be deleted, so the next pruning still has
      // its metadata to judge it by.
      continue;
    }
    // With -f a file that does not exist is no error, so a member without an app record passes.
    if (base::Status removed = run("rm", {"-f", member + ".json", member + ".app.json"});
        !removed) {
      log("ring {}: pruned {} but left its sidecar: {}", app, LastElement(member), removed.error());
    }
  }
}

}  // namespace pelmor::guestagent::internal
