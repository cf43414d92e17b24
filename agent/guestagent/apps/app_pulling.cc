/*
 * Keeps one small file per app that tells the dashboard about a running image download. A request
 * either writes that file or, with done set, removes it. The app's name is checked before the path
 * is built from it, and the folder is made before each write.
 */
#include "agent/guestagent/apps/app_pulling.h"

#include "agent/guestagent/client/records_app.h"
#include "agent/guestagent/core/paths.h"
#include "shared/dashboard/records.h"

namespace pelmor::guestagent::internal {

namespace {

using guestfirmware::Outcome;

// Prefixes the failures of commands and writes; a bad payload or name is reported without it.
constexpr std::string_view kVerb = "app.pulling";
constexpr char kDashboardDir[] = "/run/pelmor/dashboard";

}  // namespace

Outcome AppPulling(const VerbCall& call, base::Clock& clock) {
  auto request = base::DecodeJson<AppPullingRequest>(call.payload.text);
  if (!request) return Outcome::Failed(request.error());
  if (auto safe = SafeUnitName(request->app); !safe) return Outcome::Failed(safe.error());
  const std::string path = dashboard::PullPath(request->app);
  if (request->done) {
    // With -f a record that is already gone is no failure, so done may be sent twice.
    base::RunResult removed = call.executor.Run(call.ctx, "rm", {"-f", path});
    if (!removed.ok()) return Outcome::Failed(base::Wrapf(removed.status.error(), "{}", kVerb));
    return Outcome::None();
  }
  dashboard::Pull pull{request->app, request->size, request->installed_size, clock.Now()};
  auto encoded = base::EncodeJson(pull);
  if (!encoded) return Outcome::Failed(encoded.error());
  // The mode applies only when mkdir creates the folder; an existing one keeps its own.
  base::RunResult made = call.executor.Run(call.ctx, "mkdir", {"-p", "-m", "0700", kDashboardDir});
  if (!made.ok()) return Outcome::Failed(base::Wrapf(made.status.error(), "{}", kVerb));
  if (auto written = call.executor.ReplaceFile(path, *encoded, 0644); !written) {
    return Outcome::Failed(base::Wrapf(written.error(), "{}", kVerb));
  }
  return Outcome::None();
}

Outcome AppPulling(const VerbCall& call) { return AppPulling(call, base::RealClock()); }

}  // namespace pelmor::guestagent::internal
