/*
 * Settles start members that are still pending. A loop sleeps, lists the accepted apps and gives
 * each a turn. The turn takes the app's ring lock, picks the newest pending member and either
 * leaves it for a later pass or fills in its health and resets, hands it to settle and prunes the
 * ring. The lock is held until the turn returns, so the listing, the settling and the pruning form
 * one step for others that take it.
 */
#include "agent/guestagent/ring/start_evaluation.h"

#include <algorithm>
#include <chrono>

#include "agent/guestagent/apps/app_health_state.h"
#include "agent/guestagent/apps/app_records.h"
#include "agent/guestagent/core/paths.h"
#include "agent/guestagent/ring/ring_members.h"
#include "agent/guestagent/ring/ring_record.h"
#include "agent/guestagent/ring/ring_retention.h"
#include "shared/manifest/manifest.h"

namespace pelmor::guestagent::internal {
namespace {

using namespace std::chrono_literals;
using manifest::SnapshotEntry;

constexpr base::Duration kJudgeBy = 300s;
constexpr base::Duration kPassEvery = 10s;

}  // namespace

void evaluatePending(const base::Context& ctx, Executor& executor, const RingEnv& env,
                     const HealthFunc& health, std::string_view app, base::Time now) {
  base::Result<base::UniqueFd> lock = lockRing(ctx, env, app);
  if (!lock) {
    env.log("ring {}: could not lock the ring to judge its start: {}", app, lock.error());
    return;
  }
  base::Result<std::vector<SnapshotEntry>> entries = listMembers(ctx, executor, app, env.log);
  if (!entries) return;
  const SnapshotEntry* newest = nullptr;
  for (const SnapshotEntry& entry : *entries) {
    // There is no break, so later matches overwrite earlier ones and the newest pending member
    // remains.
    if (entry.meta.pending) newest = &entry;  // the listing is oldest first
  }
  if (newest == nullptr) return;
  // A copy, because the listing that newest points into is moved into settle below.
  SnapshotEntry m = *newest;

  base::Result<std::string> read = health(ctx, executor, app);
  // A failed health read becomes an empty word, which waits like any other word that is not
  // "healthy".
  std::string word = read ? *read : "";
  // "healthy" settles at once; any other word at 299 s leaves the member pending, and at 300 s it
  // is settled with that word.
  if (word != "healthy" && now - m.meta.taken_at < kJudgeBy) return;
  if (word == "starting") word = "unhealthy";

  std::vector<manifest::Reason> extra;
  const std::optional<SnapshotEntry> p = previousEvaluated(*entries, m.member);
  // The reason is added only when health turned bad: a second unhealthy start in a row adds none.
  if (p && word == "unhealthy" && p->meta.health != "unhealthy") {
    extra.push_back({std::string(manifest::kReasonUnhealthy), ""});
  }
  m.meta.health = word;
  if (base::Result<manifest::Parsed> parsed = manifest::Parse(m.meta.manifest)) {
    // The live data is compared with the snapshot taken before the start. If live gives a and b
    // and the member gives a, only b went wrong since.
    const std::vector<std::string> live = env.adapters->corrupt(
        ctx, executor, std::string(kDataVolume) + "/data/" + std::string(app), parsed->manifest);
    const std::vector<std::string> then =
        env.adapters->corrupt(ctx, executor, m.member, parsed->manifest);
    std::vector<std::string> went_wrong;
    for (const std::string& item : live) {
      if (std::ranges::find(then, item) == then.end()) went_wrong.push_back(item);
    }
    m.meta.resets = mergeItems(std::move(m.meta.resets), went_wrong);
  }
  settle(ctx, executor, env, std::move(*entries),
         {.entry = std::move(m), .extra = std::move(extra), .at = now});
  pruneRing(ctx, executor, env.log, app, now);
}

}  // namespace pelmor::guestagent::internal

namespace pelmor::guestagent {

void EvaluateStarts(const base::Context& ctx, Executor& executor, const internal::RingEnv& env) {
  using namespace internal;
  const HealthFunc health = [](const base::Context& c, Executor& e, std::string_view app) {
    return appHealth(c, e, app);
  };
  while (env.clock->Sleep(ctx, kPassEvery)) {
    base::Result<std::vector<std::string>> names = executor.ListDir(kAppsDir);
    if (!names) continue;
    for (const std::string& name : *names) {
      if (!name.ends_with(kAcceptedSuffix)) continue;
      const std::string app = name.substr(0, name.size() - kAcceptedSuffix.size());
      if (!SafeUnitName(app)) continue;
      evaluatePending(ctx, executor, env, health, app, env.clock->Now());
      // Checked after each turn, so an ended context does not run through the remaining apps.
      if (ctx.Done()) return;
    }
  }
}

}  // namespace pelmor::guestagent
