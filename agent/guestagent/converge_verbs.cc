/*
 * Answers the app control calls by decoding the JSON payload, handing it to the function that does
 * the work with the call's own context and executor, and wrapping the result as an Outcome. A
 * payload that doesn't decode is answered with the decoder's error before anything is run.
 */
#include "agent/guestagent/converge_verbs.h"

#include <optional>

#include "agent/guestagent/apps/app_health_state.h"
#include "agent/guestagent/apps/app_units.h"
#include "agent/guestagent/client/records_app.h"
#include "agent/guestagent/client/records_common.h"
#include "agent/guestagent/converge.h"
#include "agent/guestagent/core/paths.h"

namespace pelmor::guestagent::internal {

using guestfirmware::Outcome;

Outcome AppConverge(const VerbCall& call) {
  AppConvergeRequest request;
  // An empty text is not valid JSON, so it skips the decoder and leaves the request at its
  // defaults, with no live app.
  if (!call.payload.text.empty()) {
    auto decoded = base::DecodeJson<AppConvergeRequest>(call.payload.text);
    if (!decoded) return Outcome::Failed(decoded.error());
    request = std::move(*decoded);
  }
  auto skipped = Converge(call.ctx, call.executor, request.live, ConvergeEnv{.log = call.log});
  if (!skipped) return Outcome::Failed(skipped.error());
  // Left unset when no app was held back, which is encoded as null; an empty vector would come out
  // as [].
  std::optional<std::vector<std::string>> names;
  if (!skipped->empty()) names = std::move(*skipped);
  return Outcome::Of(names);
}

Outcome AppWarm(const VerbCall& call) {
  auto request = base::DecodeJson<AppWarmRequest>(call.payload.text);
  if (!request) return Outcome::Failed(request.error());
  // The unit goes to systemctl restart: a name that reads as an option or a path is refused.
  if (!request->unit.empty()) {
    // Only a name that was given is checked; an empty one goes on to warmImage as it is.
    if (auto safe = SafeUnitName(request->unit); !safe) return Outcome::Failed(safe.error());
  }
  return Outcome::From(warmImage(call.ctx, call.executor, request->unit, request->ref));
}

Outcome AppHealthState(const VerbCall& call) {
  auto request = base::DecodeJson<AppRequest>(call.payload.text);
  if (!request) return Outcome::Failed(request.error());
  return Outcome::From(appHealth(call.ctx, call.executor, request->app));
}

}  // namespace pelmor::guestagent::internal
