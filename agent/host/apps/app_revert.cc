/*
 * Backs an app out of an install that was staged but never accepted. A failed install directive
 * and the search for leftover staged installs both lead to the same undo, which works from one
 * pending record: its staged and accepted manifest texts and its rollback path. The order of steps
 * matters, as the data is replaced only after the containers were asked to stop, and the converge
 * comes after the discard. A failed stop or undo point is tolerated, while a failed restore,
 * discard or converge ends the undo with an error naming that step.
 */
#include "agent/host/apps/app_revert.h"

#include <fmt/format.h>

#include "agent/host/apps/app_records.h"
#include "agent/host/apps/app_restore.h"
#include "agent/host/apps/app_snapshots.h"
#include "agent/host/core/beat.h"
#include "agent/host/doors/lane.h"
#include "agent/quadlet/quadlet.h"
#include "shared/manifest/manifest.h"
#include "shared/manifest/snapshot.h"

namespace pelmor::host {
namespace {

// The sweep for putting back data the accepted manifest wrote.
std::vector<std::string> sweepOf(std::string_view accepted) {
  // An accepted text that does not parse gives an empty sweep, so the rollback itself still goes
  // ahead.
  base::Result<manifest::Parsed> parsed = manifest::Parse(accepted);
  if (!parsed) return {};
  return restoreSweep(parsed->manifest);
}

base::Status convergeBack(const base::Context& ctx, appInstaller& g) {
  if (base::Result<std::vector<std::string>> c = g.AppConverge(ctx, ""); !c) {
    return base::Fail(base::Wrapf(c.error(), "converge back to the prior app"));
  }
  return {};
}

}  // namespace

std::vector<std::string> containerUnits(std::string_view raw) {
  base::Result<manifest::Parsed> parsed = manifest::Parse(raw);
  if (!parsed) return {};
  // A manifest that parses but cannot be rendered gives no units either, which is what sends undo
  // to the accepted text.
  base::Result<quadlet::Rendered> rendered = quadlet::Render(parsed->manifest, "");
  if (!rendered) return {};
  return rendered->container_units;
}

api::DirectiveOutcome revert(const Config& cfg, const base::Context& ctx, appInstaller& g,
                             const api::Directive& d, std::string_view name, const base::Logf& logf,
                             const base::Error& cause) {
  auto [bctx, release] = budget(cfg.beat, base::WithoutCancel(ctx), kRevertBudget);
  base::Status undone = undoInstall(cfg, bctx, g, name, logf);
  release();
  // Each step's error starts with a verb so that it reads on after "failed to", as in "AND the
  // revert failed to discard the staged install: boom". A new step needs the same form.
  if (!undone) {
    return api::Failed(d.id, fmt::format("{}; AND the revert failed to {}", cause.message(),
                                         undone.error().message()));
  }
  return api::DirectiveOutcome{d.id, std::string(api::kStateRolledBack), cause.message()};
}

base::Status undoInstall(const Config& cfg, const base::Context& ctx, appInstaller& g,
                         std::string_view name, const base::Logf& logf) {
  base::Result<std::vector<guestagent::PendingInstall>> pending = g.AppPending(ctx);
  if (!pending) return base::Fail(base::Wrapf(pending.error(), "read the staged install"));
  for (const guestagent::PendingInstall& p : *pending) {
    if (p.name == name) return undo(cfg, ctx, g, logf, p);
  }
  // Without a record under this name there is nothing to discard and no rollback path to restore,
  // so only the converge is left.
  return convergeBack(ctx, g);
}

base::Status undo(const Config& cfg, const base::Context& ctx, appInstaller& g,
                  const base::Logf& logf, const guestagent::PendingInstall& p) {
  std::vector<std::string> units = containerUnits(p.staged);
  if (units.empty()) units = containerUnits(p.accepted);
  // The answer does not stop the undo; it only decides which consistency the undo point is
  // recorded with.
  const bool all_stopped = quiesce(ctx, g, units, logf);
  // An empty rollback path, as after a first install, skips the undo point as well as the restore.
  if (!p.rollback.empty()) {
    const std::vector<std::string> sweep = sweepOf(p.accepted);
    // One reading of the time serves the member's name, its event and the recording, so that they
    // agree.
    const base::Time at = takenAt(cfg);
    const std::string member =
        manifest::SnapshotMember(p.name, manifest::kTriggerAppUndoBefore, at);
    // This has to come before the restore, which replaces the data being recorded here.
    if (base::Status s =
            takeMemberOf(ctx, g, p.name, p.staged, member, manifest::kTriggerAppUndoBefore,
                         consistencyAfter(all_stopped),
                         eventOf(at, "app-undo", "The update did not work and was undone"), at);
        !s) {
      logf("undo {}: could not record the undo point ({}); undoing anyway", p.name,
           s.error().message());
    }
    const std::string data_dir = appDataDir(p.name);
    base::Status restored;
    if (sweep.empty()) {
      // Without a sweep the older verb does the same, so a guest without data.replace still
      // rolls back.
      restored = g.SupportsRestoreSweep() ? g.Restore(ctx, data_dir, p.rollback, sweep)
                                          : g.RestoreWithoutSweep(ctx, data_dir, p.rollback);
    } else if (g.SupportsRestoreSweep()) {
      restored = g.Restore(ctx, data_dir, p.rollback, sweep);
    } else {
      logf("undo {}: this guest cannot sweep a restored member; rolling the data back anyway",
           p.name);
      restored = g.RestoreWithoutSweep(ctx, data_dir, p.rollback);
    }
    // Returning here skips the discard, so the pending record keeps its rollback path, and skips
    // the converge, so nothing here starts the app on data that was not put back.
    if (!restored) {
      return base::Fail(
          base::Wrapf(restored.error(), "restore the data subvolume (the app is left stopped)"));
    }
  }
  if (base::Status s = g.AppDiscard(ctx, p.name); !s) {
    return base::Fail(base::Wrapf(s.error(), "discard the staged install"));
  }
  return convergeBack(ctx, g);
}

bool undoPending(const Config& cfg, const base::Context& ctx, const base::Context& run,
                 const std::shared_ptr<GuestReader>& r, const base::Logf& logf) {
  auto* g = opsOf<appInstaller>(r);
  if (g == nullptr) return true;
  // A staged install seen while an act runs may be the one that act is working on, so the list is
  // not even read until the lane is idle.
  if (cfg.acts != nullptr && !cfg.acts->kind().empty()) return false;
  auto [rctx, cancel] = base::WithTimeout(ctx, kPendingRead);
  base::Result<std::vector<guestagent::PendingInstall>> pending = g->AppPending(rctx);
  cancel();
  if (!pending) {
    logf("undo: could not read the staged installs ({}); asking again", pending.error().message());
    return false;
  }
  if (pending->empty()) return true;
  // The act can outlast this call, so it owns what it uses: g is a raw pointer obtained from r,
  // and holding r keeps the reader alive with it.
  return runInternal(cfg.acts, "app-undo", [cfg, run, r, g, logf, list = std::move(*pending)] {
    // The installs share one budget that grows with their number: two of them get 360 seconds
    // together, and a slow one may use up time the next would have had.
    auto [bctx, release] = budget(cfg.beat, run, kRevertBudget * static_cast<int64_t>(list.size()));
    for (const guestagent::PendingInstall& p : list) {
      logf("undo {}: an install of it was staged and never accepted; putting the node back",
           p.name);
      // A failure is logged and the loop goes on, so one app that cannot be undone does not keep
      // the others from their turn.
      if (base::Status s = undo(cfg, bctx, *g, logf, p); !s) {
        logf("undo {}: FAILED to {}", p.name, s.error().message());
      } else {
        logf("undo {}: back on what the volume accepted", p.name);
      }
    }
    release();
  });
}

}  // namespace pelmor::host
