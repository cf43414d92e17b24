// What the observe loop does for the installed apps on its passes: the data volume's apps
// adopted when the node turns to serving, staged installs left pending handed to the act lane
// while it is primary, and the app cache read again after every act that can change it.
#pragma once

#include <chrono>
#include <memory>

#include "agent/guestagent/client/records_cluster.h"
#include "agent/host/core/acts.h"
#include "agent/host/core/config.h"
#include "base/context.h"
#include "base/log.h"
#include "shared/api/directive.h"

namespace pelmor::host {

inline constexpr base::Duration kVolumeAppsRead = std::chrono::seconds(10);

// One per connected period, so that the first pass of each adopts the volume again.
class appLoop {
 public:
  // One tick. `cluster` is this tick's replication state, none when it could not be read; `run`
  // is the loop's own context, under which a handed undo runs. True on the tick the node turned
  // to serving, whose apps (just adopted) the caller reads again.
  bool tick(Config& cfg, const base::Context& ctx, const std::shared_ptr<GuestReader>& r,
            const guestagent::Cluster* cluster, const base::Logf& logf);
  // After an act's outcome was delivered.
  void finished(Config& cfg, const api::Directive& d, const api::DirectiveOutcome& o,
                const base::Logf& logf);

 private:
  bool serving_ = false;
  bool undo_settled_ = false;  // undoPending said there is nothing more, this primary stint
};

}  // namespace pelmor::host
