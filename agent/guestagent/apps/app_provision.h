// Putting an app on the volume without staging: its quadlet unit files (app.render) and its
// areas with the accepted manifest (app.provision, used when an app is restored).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "agent/guestagent/client/records_app.h"
#include "agent/guestagent/core/executor.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace pelmor::guestagent::internal {

inline constexpr char kQuadletDir[] = "/run/containers/systemd";

// Removes the stale unit files, writes `files` in name order and reloads systemd. Every name is
// checked before anything is touched.
base::Status renderApp(const base::Context& ctx, Executor& executor, const RunCheckedFunc& run,
                       const std::map<std::string, std::string>& files,
                       const std::vector<std::string>& stale);

// Makes the app's areas and writes its accepted manifest durably: a crash mid-write must never
// leave a manifest that does not parse, since one such manifest fails every converge. Then
// records the volume as flushed, so the app's next start member reads "quiesced".
base::Status provisionApp(const base::Context& ctx, Executor& executor, const RunCheckedFunc& run,
                          const AppProvisionRequest& request, const base::Logf& log);

}  // namespace pelmor::guestagent::internal
