// The converge's hand on systemd and podman: the quadlet files written and their orphans
// removed, the apps whose files changed since they were last started, image pulls and stops.
// Two records under the run folder carry the memory between converges: apps.units (what the last
// converge rendered) and apps.started (a digest of every file it started).
#pragma once

#include <map>
#include <set>
#include <string>

#include "agent/guestagent/core/executor.h"
#include "agent/quadlet/quadlet.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace pelmor::guestagent::internal {

inline constexpr char kQuadletDir[] = "/run/containers/systemd";
inline constexpr char kAppsUnitsPath[] = "/run/pelmor/apps.units";
inline constexpr char kAppsStartedPath[] = "/run/pelmor/apps.started";
inline constexpr char kUnitPrefix[] = "pelmor-";

// The files written (every time) and the names of those whose text differs from what was last
// started; orphans with the product's prefix removed; systemd reloaded.
base::Result<std::set<std::string>> writeUnits(const base::Context& ctx, Executor& executor,
                                               const quadlet::Rendered& merged);
// Stops, last first, the units of the last converge that are no longer rendered.
void stopUnrendered(const base::Context& ctx, Executor& executor, const quadlet::Rendered& merged,
                    const base::Logf& log);
// Stops one app's container services, then its pod service, each last first.
void stopApp(const base::Context& ctx, Executor& executor, const quadlet::Rendered& app,
             const base::Logf& log);
// Pulls the image through its unit unless podman has it already.
base::Status warmImage(const base::Context& ctx, Executor& executor, const std::string& unit,
                       const std::string& ref);

std::string sum(std::string_view text);
std::map<std::string, std::string> readStarted(Executor& executor);
base::Status writeStarted(Executor& executor, const quadlet::Rendered& started);
// The unit names of a record written one per line; blanks trimmed, empty lines dropped.
base::Result<std::vector<std::string>> readUnitList(Executor& executor);
base::Status writeUnitList(Executor& executor, const quadlet::Rendered& merged);

}  // namespace pelmor::guestagent::internal
