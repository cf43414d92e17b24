/*
 * Enters a freshly taken member into its app's ring and writes what is learned into sidecars.
 * recordMember locks the ring, rereads the sidecar and sends a pending member to replacePending,
 * which carries over what earlier pending starts knew and deletes them. Any other member goes to
 * settle, which closes earlier pending ones and lets evaluate compare it with the previous judged
 * member; addReasons then writes the findings on that older entry. Showing the member to the app's
 * adapter and pruning come last. The steps share their state through the sidecars, so they must
 * run under the lock.
 */
#include "agent/guestagent/ring/ring_record.h"

#include <algorithm>

#include "agent/guestagent/apps/clean_stop.h"
#include "agent/guestagent/core/paths.h"
#include "agent/guestagent/ring/ring_members.h"
#include "agent/guestagent/ring/ring_retention.h"
#include "agent/guestagent/ring/ring_snapshot.h"
#include "base/strings.h"
#include "shared/manifest/manifest.h"

namespace pelmor::guestagent::internal {
namespace {

using manifest::Reason;
using manifest::SnapshotEntry;
using manifest::SnapshotMeta;

// A manifest that does not parse is no error for the callers: each skips the work that needs it,
// and replacePending and evaluate go on with the rest.
std::optional<manifest::Manifest> parsedManifest(const SnapshotMeta& meta) {
  base::Result<manifest::Parsed> parsed = manifest::Parse(meta.manifest);
  if (!parsed) return std::nullopt;
  return std::move(parsed->manifest);
}

bool contains(const std::vector<std::string>& items, const std::string& item) {
  return std::ranges::find(items, item) != items.end();
}

}  // namespace

// Items repeated within more are dropped too, because each is looked up in the list as it grows:
// {cache, db} with {db, log, log} gives {cache, db, log}.
std::vector<std::string> mergeItems(std::vector<std::string> into,
                                    const std::vector<std::string>& more) {
  for (const std::string& item : more) {
    if (!contains(into, item)) into.push_back(item);
  }
  return into;
}

void recordMember(const base::Context& ctx, Executor& executor, const RingEnv& env,
                  const std::string& member, SnapshotMeta meta) {
  // Copied because meta may be replaced below by the sidecar's content, while the lock and the
  // listing must stay with this name.
  const std::string app = meta.app;
  // The name becomes part of the lock file's path, so it is checked before the lock is opened.
  if (base::Status safe = SafeUnitName(app); !safe) {
    env.log("ring {}: could not record {}: {}", app, LastElement(member), safe.error());
    return;
  }
  base::Result<base::UniqueFd> lock = lockRing(ctx, env, app);
  if (!lock) {
    env.log("ring {}: could not lock the ring to record {}: {}", app, LastElement(member),
            lock.error());
    return;
  }
  // Between the taking and the lock another process's pass may have judged the member: go on
  // from what its sidecar says now, so that a judged member is never made pending again.
  if (base::Result<std::string> text = executor.ReadFile(member + ".json")) {
    if (base::Result<SnapshotMeta> now = base::DecodeJson<SnapshotMeta>(*text)) meta = *now;
  }
  if (meta.pending) {
    replacePending(ctx, executor, env, member, meta);
  } else if (base::Result<std::vector<SnapshotEntry>> entries =
                 listMembers(ctx, executor, app, env.log);
             !entries) {
    env.log("ring {}: could not read the ring to record {}: {}", app, LastElement(member),
            entries.error());
  } else {
    settle(ctx, executor, env, std::move(*entries),
           {.entry = {.member = member, .meta = meta}, .extra = {}, .at = meta.taken_at});
  }
  // settle changed only its own copy of meta. That is enough here, because sampled takes just the
  // app, trigger and manifest from it and lists the ring again, before pruning can remove members.
  sampled(ctx, executor, env, member, meta);
  pruneRing(ctx, executor, env.log, app, meta.taken_at);
}

// The order matters: pick the earlier pending starts, save what only they know into the new
// member's sidecar, then delete them. meta is changed in place, so recordMember goes on with the
// carried values.
void replacePending(const base::Context& ctx, Executor& executor, const RingEnv& env,
                    const std::string& member, SnapshotMeta& meta) {
  const std::string& app = meta.app;
  base::Result<std::vector<SnapshotEntry>> entries = listMembers(ctx, executor, app, env.log);
  if (!entries) {
    env.log("ring {}: could not read the ring to replace a pending start: {}", app,
            entries.error());
    return;
  }
  const std::optional<base::Time> at = manifest::SnapshotMemberTime(member);
  if (!at) return;
  std::vector<SnapshotEntry> replaced;
  for (const SnapshotEntry& entry : *entries) {
    const std::optional<base::Time> entry_at = manifest::SnapshotMemberTime(entry.member);
    // Strictly earlier leaves out the member itself. A start that carries an event is kept, since
    // the event would be lost with its sidecar.
    if (entry_at && *entry_at < *at && entry.meta.pending &&
        entry.meta.trigger == manifest::kTriggerStart && !entry.meta.event) {
      replaced.push_back(entry);
    }
  }
  if (replaced.empty()) return;

  bool changed = false;
  if (std::optional<manifest::Manifest> m = parsedManifest(meta)) {
    const std::vector<std::string> now_items = env.adapters->corrupt(ctx, executor, member, *m);
    std::vector<std::string> merged = meta.resets;
    for (const SnapshotEntry& start : replaced) {
      merged = mergeItems(std::move(merged), start.meta.resets);
      const std::vector<std::string> then = env.adapters->corrupt(ctx, executor, start.member, *m);
      // An item damaged in the new member but not in the replaced start broke during that start's
      // run. With {db, log} now and {log} then, db is carried as a reset.
      for (const std::string& item : now_items) {
        if (!contains(then, item) && !contains(merged, item)) merged.push_back(item);
      }
    }
    // merged begins as a copy of meta.resets and only grows, so a larger size means something was
    // added.
    if (merged.size() > meta.resets.size()) {
      meta.resets = std::move(merged);
      changed = true;
    }
  }
  const bool crashed = std::ranges::any_of(
      replaced, [](const SnapshotEntry& e) { return e.meta.consistency == kCrash; });
  if (crashed && meta.consistency != kCrash) {
    meta.consistency = std::string(kCrash);
    changed = true;
  }
  // If the carried facts cannot be saved the starts stay, because deleting them would destroy the
  // only copy.
  if (changed &&
      !writeMeta(ctx, executor, env.log, member, "carried what the replaced starts knew", meta)) {
    return;
  }
  const RunCheckedFunc run = MakeRunChecked(ctx, executor);
  for (const SnapshotEntry& start : replaced) {
    const std::string name = LastElement(start.member);
    // The sidecar goes only after the subvolume. If this deletion fails, the start stays listed as
    // pending, so a later pending member can try again.
    if (base::Status deleted = run("btrfs", {"subvolume", "delete", start.member}); !deleted) {
      env.log("ring {}: could not replace the pending {}: {}", app, name, deleted.error());
      continue;
    }
    if (base::Status removed =
            run("rm", {"-f", start.member + ".json", start.member + ".app.json"});
        !removed) {
      env.log("ring {}: replaced {} but left its sidecar: {}", app, name, removed.error());
    }
    env.log("ring {}: {} replaced the pending {}", app, LastElement(member), name);
  }
}

std::optional<SnapshotEntry> previousEvaluated(const std::vector<SnapshotEntry>& entries,
                                               const std::string& member) {
  const std::optional<base::Time> at = manifest::SnapshotMemberTime(member);
  if (!at) return std::nullopt;
  std::optional<SnapshotEntry> previous;
  base::Time previous_at = base::kZeroTime;
  for (const SnapshotEntry& entry : entries) {
    const std::optional<base::Time> entry_at = manifest::SnapshotMemberTime(entry.member);
    if (!entry_at || entry.member == member || entry.meta.pending || *entry_at >= *at) continue;
    // The entries need not be sorted, and among equal times the later one in the list wins.
    if (!previous || *entry_at >= previous_at) {
      previous = entry;
      previous_at = *entry_at;
    }
  }
  return previous;
}

void settle(const base::Context& ctx, Executor& executor, const RingEnv& env,
            std::vector<SnapshotEntry> entries, SettleRequest request) {
  SnapshotEntry& m = request.entry;
  // Must be found before the loop below clears pending flags in entries; otherwise a start just
  // closed as replaced, which was never judged, could be chosen as the member to compare with.
  const std::optional<SnapshotEntry> p = previousEvaluated(entries, m.member);
  const std::optional<base::Time> m_at = manifest::SnapshotMemberTime(m.member);
  for (SnapshotEntry& entry : entries) {
    const std::optional<base::Time> at = manifest::SnapshotMemberTime(entry.member);
    if (!at || !m_at || !entry.meta.pending || *at >= *m_at) continue;
    entry.meta.pending = false;
    writeMeta(ctx, executor, env.log, entry.member, "closed as replaced", entry.meta);
  }
  bool rewrite = m.meta.pending;
  // A member without a health word inherits the one of the previous judged member, and the sidecar
  // is rewritten only if this or the pending flag changed it.
  if (m.meta.health.empty() && p && !p->meta.health.empty()) {
    m.meta.health = p->meta.health;
    rewrite = true;
  }
  m.meta.pending = false;
  if (rewrite) writeMeta(ctx, executor, env.log, m.member, "evaluated", m.meta);
  for (SnapshotEntry& entry : entries) {
    // evaluate hands entries to QuietPoint, so the list must show the member as it now stands.
    if (entry.member == m.member) entry.meta = m.meta;
  }
  if (!p) return;
  auto [reasons, target] = evaluate(ctx, executor, env, entries, m, *p, request.extra);
  if (!reasons.empty()) addReasons(ctx, executor, env, reasons, std::move(target), request.at);
}

std::pair<std::vector<Reason>, SnapshotEntry> evaluate(const base::Context& ctx, Executor& executor,
                                                       const RingEnv& env,
                                                       const std::vector<SnapshotEntry>& entries,
                                                       const SnapshotEntry& m,
                                                       const SnapshotEntry& p,
                                                       const std::vector<Reason>& extra) {
  std::vector<Reason> reasons;
  std::vector<std::string> new_items;
  // After a member with a \"before\" trigger no comparison is made, so it yields no \"changed\"
  // reason; the resets in m's own sidecar still count below.
  if (!manifest::Before(p.meta.trigger)) {
    if (std::optional<manifest::Manifest> parsed = parsedManifest(m.meta)) {
      Detected found = env.adapters->detect(ctx, executor, p.member, m.member,
                                            m.meta.trigger == manifest::kTriggerClock, *parsed);
      // An error does not discard the findings: whatever was detected beside it is still used.
      if (found.error) {
        env.log("ring {}: could not compare {} with {}: {}", m.meta.app, LastElement(p.member),
                LastElement(m.member), *found.error);
      }
      if (!found.changed.empty()) reasons.push_back({"changed", found.changed});
      for (const std::string& item : found.resets) {
        if (!contains(p.meta.resets, item) && !contains(new_items, item)) {
          new_items.push_back(item);
        }
      }
    }
  }
  // Detected resets that p already lists were filtered out above as old news, while m's own
  // recorded resets are added without that check.
  const std::vector<std::string> merged = mergeItems(std::move(new_items), m.meta.resets);
  if (!merged.empty()) reasons.push_back({"reset", env.adapters->reset_phrase(merged)});
  reasons.insert(reasons.end(), extra.begin(), extra.end());
  if (!reasons.empty()) return {std::move(reasons), p};
  // A quiet point is sought only when nothing was found and m carries no event. The mark goes on
  // the entry QuietPoint picks, which need not be p.
  if (!m.meta.event) {
    if (std::optional<SnapshotEntry> point = QuietPoint(entries, m.member)) {
      return {{Reason{std::string(manifest::kReasonQuiet), ""}}, *point};
    }
  }
  return {{}, p};
}

void addReasons(const base::Context& ctx, Executor& executor, const RingEnv& env,
                const std::vector<Reason>& reasons, SnapshotEntry target, base::Time at) {
  std::vector<std::string> added;
  for (const Reason& reason : reasons) {
    // Quiet is never added to an entry that already has an event. Other reasons join an existing
    // event and keep its time; at is used only when the event is new.
    if (reason.kind == manifest::kReasonQuiet && target.meta.event) continue;
    if (!target.meta.event) {
      target.meta.event = manifest::Event{.at = at, .reasons = {reason}};
    } else {
      target.meta.event->reasons.push_back(reason);
    }
    added.push_back(reason.kind);
  }
  if (added.empty()) return;
  writeMeta(ctx, executor, env.log, target.member, "recorded " + base::Join(added, "+"),
            target.meta);
}

void sampled(const base::Context& ctx, Executor& executor, const RingEnv& env,
             const std::string& member, const SnapshotMeta& meta) {
  if (meta.trigger == manifest::kTriggerHassDBRestoreBefore) return;
  std::optional<manifest::Manifest> parsed = parsedManifest(meta);
  if (!parsed) return;
  base::Result<std::vector<SnapshotEntry>> entries = listMembers(ctx, executor, meta.app, env.log);
  if (!entries) return;
  std::vector<RingMember> all;
  std::optional<RingMember> self;
  for (const SnapshotEntry& entry : *entries) {
    RingMember ring_member{
        .path = entry.member,
        .app = entry.member + ".app.json",
        .at = manifest::SnapshotMemberTime(entry.member).value_or(base::kZeroTime),
        .quiesced = entry.meta.consistency == kQuiesced};
    if (entry.member == member) self = ring_member;
    all.push_back(std::move(ring_member));
  }
  // The member is missing from the list when its sidecar could not be read or decoded, and then
  // there is nothing to show.
  if (!self) return;
  if (base::Status shown = env.adapters->sampled(ctx, executor, all, *parsed, *self); !shown) {
    env.log("ring {}: {}'s app could not record it: {}", meta.app, LastElement(member),
            shown.error());
  }
}

}  // namespace pelmor::guestagent::internal
