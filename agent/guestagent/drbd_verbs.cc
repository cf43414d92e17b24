/*
 * Carries out the DRBD and promoter requests made of this guest: decode the payload, write the
 * configuration, then run drbdadm or systemctl, stopping at the first failure. No state is kept
 * between calls beyond the files on disk and the unit itself. Where alone() holds, the active,
 * pause and resume verbs answer without systemctl; the adjust and start verbs do not ask.
 */
#include "agent/guestagent/drbd_verbs.h"

#include <string>

#include "agent/guestagent/paths.h"
#include "agent/guestagent/records_storage.h"
#include "agent/guestagent/storage_node.h"
#include "base/json.h"
#include "base/strings.h"

namespace pelmor::guestagent::internal {

namespace {

using guestfirmware::Outcome;

constexpr char kReactorUnit[] = "drbd-reactor.service";

// Replaced whole, since the DRBD tools and the promoter may read them at any moment.
base::Status writeReactorConfig(Executor& executor, std::string_view text) {
  return executor.ReplaceFile(kReactorConfigPath, text, 0644);
}

}  // namespace

Outcome DrbdAdjust(const VerbCall& call) {
  auto request = base::DecodeJson<ProvisionRequest>(call.payload.text);
  if (!request) return Outcome::Failed(request.error());
  // The name is checked before anything is written or run.
  base::Result<std::string> res = ResPath(request->resource);
  if (!res) return Outcome::Failed(res.error());
  // Written before drbdadm runs, since adjust brings the resource in line with its file. If the
  // write fails, adjust is not run.
  if (base::Status written = call.executor.ReplaceFile(*res, request->res_config, 0644); !written) {
    return Outcome::Failed(written.error());
  }
  // An empty text leaves the present promoter configuration in place.
  if (!request->reactor_config.empty()) {
    if (base::Status written = writeReactorConfig(call.executor, request->reactor_config);
        !written) {
      return Outcome::Failed(written.error());
    }
  }
  return Outcome::From(call.run_checked("drbdadm", {"adjust", request->resource}));
}

Outcome DrbdReactorStart(const VerbCall& call) {
  auto request = base::DecodeJson<ReactorStartRequest>(call.payload.text);
  if (!request) return Outcome::Failed(request.error());
  // Comes before the start, so that the unit starts with the new text.
  if (!request->snippet.empty()) {
    if (base::Status written = writeReactorConfig(call.executor, request->snippet); !written) {
      return Outcome::Failed(written.error());
    }
  }
  return Outcome::From(call.run_checked("systemctl", {"start", kReactorUnit}));
}

Outcome ReactorActive(const VerbCall& call) {
  if (alone(call.executor)) return Outcome::Of(true);
  // is-active exits non-zero for a stopped unit, which is an answer here: any failure reads as
  // false, not as an error.
  base::RunResult active = call.executor.Run(call.ctx, "systemctl", {"is-active", kReactorUnit});
  return Outcome::Of(active.ok() && base::TrimSpace(active.output) == "active");
}

Outcome ReactorPause(const VerbCall& call) {
  if (alone(call.executor)) return Outcome::None();
  return Outcome::From(call.run_checked("systemctl", {"stop", kReactorUnit}));
}

Outcome ReactorResume(const VerbCall& call) {
  if (alone(call.executor)) return Outcome::None();
  return Outcome::From(call.run_checked("systemctl", {"start", kReactorUnit}));
}

}  // namespace pelmor::guestagent::internal
