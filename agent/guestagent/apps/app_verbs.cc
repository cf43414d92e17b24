/*
 * Turns app verbs into systemctl calls, an HTTP probe and a manifest read. Each one decodes its
 * JSON payload first and fails on a bad one; unit and app names must also pass the name check
 * before they reach a command line or a path. A state such as "not active" or "not installed" is a
 * successful answer with a value, while Failed is kept for requests or reads that went wrong.
 */
#include "agent/guestagent/apps/app_verbs.h"

#include <string>

#include "agent/guestagent/apps/app_probe.h"
#include "agent/guestagent/client/records_app.h"
#include "agent/guestagent/core/paths.h"
#include "base/strings.h"

namespace pelmor::guestagent::internal {

namespace {

using guestfirmware::Outcome;

// The payload's unit, refused when it is not a safe unit name.
base::Result<std::string> CheckedUnit(const VerbCall& call) {
  auto request = base::DecodeJson<UnitRequest>(call.payload.text);
  if (!request) return base::Fail(request.error());
  if (auto safe = SafeUnitName(request->unit); !safe) return base::Fail(safe.error());
  return request->unit;
}

}  // namespace

Outcome AppStart(const VerbCall& call) {
  auto unit = CheckedUnit(call);
  if (!unit) return Outcome::Failed(unit.error());
  return Outcome::From(call.run_checked("systemctl", {"start", *unit}));
}

Outcome AppStop(const VerbCall& call) {
  auto unit = CheckedUnit(call);
  if (!unit) return Outcome::Failed(unit.error());
  // Stops this unit alone: with this job mode systemd ignores dependencies and does not stop the
  // units that require it.
  return Outcome::From(
      call.run_checked("systemctl", {"--job-mode=ignore-dependencies", "stop", *unit}));
}

Outcome AppActive(const VerbCall& call) {
  auto unit = CheckedUnit(call);
  if (!unit) return Outcome::Failed(unit.error());
  // is-active exits non-zero for every state but active; the word alone decides.
  base::RunResult result = call.executor.Run(call.ctx, "systemctl", {"is-active", *unit});
  // The whole trimmed word is compared, so "inactive" and "activating" both answer false, as does
  // an empty output.
  return Outcome::Of(base::TrimSpace(result.output) == "active");
}

Outcome AppHealth(const VerbCall& call) {
  auto request = base::DecodeJson<HealthRequest>(call.payload.text);
  if (!request) return Outcome::Failed(request.error());
  // The probe's result is the answer itself, so an app that does not respond well is not a failed
  // verb.
  return Outcome::Of(ProbeHTTPOK(call.ctx, request->url));
}

Outcome AppInstalled(const VerbCall& call) {
  auto request = base::DecodeJson<AppInstalledRequest>(call.payload.text);
  if (!request) return Outcome::Failed(request.error());
  if (auto safe = SafeUnitName(request->name); !safe) return Outcome::Failed(safe.error());
  auto text = call.executor.ReadFile(ManifestPath(request->name));
  if (!text) {
    // A missing manifest means the app is not installed and answers an empty string. Other read
    // errors fail, so a disk fault is not mistaken for an absent app.
    if (text.error().IsNotExist()) return Outcome::Of(std::string());
    return Outcome::Failed(base::Wrapf(text.error(), "app.installed"));
  }
  return Outcome::Of(*text);
}

}  // namespace pelmor::guestagent::internal
