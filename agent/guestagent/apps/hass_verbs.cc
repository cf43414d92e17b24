/*
 * Answers two control verbs by running the Home Assistant client through a HassExecutor made for
 * that call. Readiness takes the port from its payload, while the nudge takes it from the
 * installed manifest and so reads no payload.
 */
#include "agent/guestagent/apps/hass_verbs.h"

#include "agent/guestagent/apps/hass_executor.h"
#include "agent/guestagent/client/records_integrations.h"
#include "agent/guestagent/core/paths.h"
#include "agent/hass/client.h"
#include "shared/manifest/manifest.h"

namespace pelmor::guestagent::internal {
namespace {

using guestfirmware::Outcome;

constexpr char kHomeAssistant[] = "home-assistant";
constexpr char kNudgeVerb[] = "app.home-assistant.nudge";

}  // namespace

Outcome HassReadiness(const VerbCall& call) {
  auto request = base::DecodeJson<HassReadinessRequest>(call.payload.text);
  if (!request) return Outcome::Failed(request.error());
  HassExecutor executor(call.executor);
  auto entries = ::pelmor::hass::Readiness(call.ctx, executor, request->port);
  if (!entries) return Outcome::Failed(entries.error());
  return Outcome::Of(*entries);
}

Outcome HassNudge(const VerbCall& call) {
  base::Result<std::string> text = call.executor.ReadFile(ManifestPath(kHomeAssistant));
  // A manifest that cannot be read counts as not installed, which is a normal answer; one that
  // reads but does not parse is an error.
  if (!text) return Outcome::Of(false);
  base::Result<manifest::Parsed> parsed = manifest::Parse(*text);
  if (!parsed) {
    return Outcome::Failed(
        base::Wrapf(parsed.error(), "{}: {} does not parse", kNudgeVerb, kHomeAssistant));
  }
  HassExecutor executor(call.executor);
  // The port is the primary container's, so a manifest that moves it needs no change here.
  if (base::Status nudged =
          ::pelmor::hass::Nudge(call.ctx, executor, parsed->manifest.Primary().port);
      !nudged) {
    return Outcome::Failed(nudged.error());
  }
  return Outcome::Of(true);
}

}  // namespace pelmor::guestagent::internal
