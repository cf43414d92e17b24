// The way back from an install that failed after it staged: stop the new version, put the data
// back from the rollback point after an update, drop the staged install and converge to what the
// volume had accepted. Also the undo of staged installs left pending, handed to the act lane by
// the observe loop once the node serves.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/guestagent/client/records_app.h"
#include "agent/host/apps/app_ops.h"
#include "agent/host/core/config.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "shared/api/directive.h"

namespace pelmor::host {

inline constexpr base::Duration kRevertBudget = std::chrono::seconds(180);
inline constexpr base::Duration kPendingRead = std::chrono::seconds(5);

// Undoes the install of `name` on its own budget, detached from `ctx`'s deadline and
// cancellation: "rolled-back" with the cause, or "failed" naming the cause and the failed step.
api::DirectiveOutcome revert(const Config& cfg, const base::Context& ctx, appInstaller& g,
                             const api::Directive& d, std::string_view name, const base::Logf& logf,
                             const base::Error& cause);
base::Status undoInstall(const Config& cfg, const base::Context& ctx, appInstaller& g,
                         std::string_view name, const base::Logf& logf);
base::Status undo(const Config& cfg, const base::Context& ctx, appInstaller& g,
                  const base::Logf& logf, const guestagent::PendingInstall& p);
// The container units of a manifest text's rendering; empty when it does not parse or render.
std::vector<std::string> containerUnits(std::string_view raw);

// True when nothing is left to do: nothing pending, or the undo was handed to the act lane.
// `run` is the context the handed act runs under (the run's, not the loop tick's).
bool undoPending(const Config& cfg, const base::Context& ctx, const base::Context& run,
                 const std::shared_ptr<GuestReader>& r, const base::Logf& logf);

}  // namespace pelmor::host
