/*
 * Connects the volume verbs to the functions that do the work. Where a verb takes a payload,
 * WithRequest decodes it into a typed request and the lambda hands its fields on with what the
 * call carries, such as the context, the executor and the checked runner. The two listings read no
 * payload and build their Outcome directly.
 */
#include "agent/guestagent/apps/app_volume_verbs.h"

#include <string>
#include <vector>

#include "agent/guestagent/apps/app_areas.h"
#include "agent/guestagent/apps/app_provision.h"
#include "agent/guestagent/apps/app_records.h"
#include "agent/guestagent/apps/app_staging.h"
#include "agent/guestagent/client/records_app.h"
#include "agent/guestagent/core/paths.h"

namespace pelmor::guestagent::internal {

using guestfirmware::Outcome;

Outcome AppRender(const VerbCall& call) {
  return WithRequest<AppRenderRequest>(call, [&](const AppRenderRequest& request) {
    return renderApp(call.ctx, call.executor, call.run_checked, request.files, request.stale);
  });
}

Outcome AppProvision(const VerbCall& call) {
  return WithRequest<AppProvisionRequest>(call, [&](const AppProvisionRequest& request) {
    return provisionApp(call.ctx, call.executor, call.run_checked, request, call.log);
  });
}

Outcome CacheEmpty(const VerbCall& call) {
  // The return type is spelled out so that the refusal and the result of clearCache leave the
  // lambda as one type.
  return WithRequest<AppRequest>(call, [&](const AppRequest& request) -> base::Status {
    // The name is checked before clearCache gets it, so a refused name starts no work on the
    // volume.
    if (auto safe = SafeUnitName(request.app); !safe) return safe;
    return clearCache(call.ctx, call.executor, call.run_checked, request.app);
  });
}

Outcome AppStage(const VerbCall& call) {
  return WithRequest<AppStageRequest>(call, [&](const AppStageRequest& request) {
    return stageApp(call.ctx, call.executor, call.run_checked, request, call.log);
  });
}

Outcome AppCommit(const VerbCall& call) {
  return WithRequest<AppInstalledRequest>(call, [&](const AppInstalledRequest& request) {
    // Commit and discard need only the app's name and the checked runner, so both reuse the
    // request type that carries just a name.
    return commitApp(call.run_checked, request.name);
  });
}

Outcome AppDiscard(const VerbCall& call) {
  return WithRequest<AppInstalledRequest>(call, [&](const AppInstalledRequest& request) {
    return discardApp(call.run_checked, request.name);
  });
}

Outcome AppPending(const VerbCall& call) {
  auto pending = pendingInstalls(call.executor);
  // A listing that failed is reported as such, since an empty list would say that nothing is
  // staged.
  if (!pending) return Outcome::Failed(pending.error());
  return Outcome::Of(*pending);
}

Outcome AppList(const VerbCall& call) {
  std::vector<std::string> apps = manifestNames(call.executor);
  // Cuts by length without looking at the ending, so manifestNames must return only names that end
  // in kAcceptedSuffix; for a shorter name the unsigned subtraction would wrap.
  for (std::string& name : apps) name.resize(name.size() - kAcceptedSuffix.size());
  return Outcome::Of(apps);
}

}  // namespace pelmor::guestagent::internal
