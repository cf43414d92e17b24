// The converge's hand on systemd and podman: the quadlet files written and their orphans
// removed, the apps whose files changed since they were last started, image pulls and stops.
// Records under the run folder carry the memory between converges: apps.units (what the last
// converge rendered), apps.started (a digest of every file it started) and apps.loaded (a digest
// of the quadlet folder as systemd last loaded it).
#pragma once

#include <map>
#include <set>
#include <string>

#include "agent/guestagent/executor.h"
#include "agent/quadlet/quadlet.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace pelmor::guestagent::internal {

inline constexpr char kQuadletDir[] = "/run/containers/systemd";
inline constexpr char kAppsUnitsPath[] = "/run/pelmor/apps.units";
inline constexpr char kAppsStartedPath[] = "/run/pelmor/apps.started";
inline constexpr char kAppsLoadedPath[] = "/run/pelmor/apps.loaded";
inline constexpr char kUnitPrefix[] = "pelmor-";

// The files written and the names of those whose text differs from what was last started;
// orphans with the product's prefix removed; systemd reloaded, unless the folder already held
// exactly these files when it was last loaded.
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

// Every write into the quadlet folder is bracketed by these two: the record of what systemd
// loaded goes before the folder changes, and comes back (the folder's digest) only once a
// daemon-reload succeeded after it. A reload runs every generator, seconds on a small guest, so
// a converge that changes nothing skips it; a write whose reload failed always reloads next time.
void forgetLoaded(Executor& executor);
base::Status reloadUnits(Executor& executor, const RunCheckedFunc& run);

std::string sum(std::string_view text);
std::map<std::string, std::string> readStarted(Executor& executor);
base::Status writeStarted(Executor& executor, const quadlet::Rendered& started);
// The unit names of a record written one per line; blanks trimmed, empty lines dropped.
base::Result<std::vector<std::string>> readUnitList(Executor& executor);
base::Status writeUnitList(Executor& executor, const quadlet::Rendered& merged);

}  // namespace pelmor::guestagent::internal
