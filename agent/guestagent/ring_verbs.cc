/*
 * Connects the host's data and app verbs to the code that does the work. Each handler passes
 * WithRequest a lambda that receives the typed request and forwards it with the call's context and
 * executor. Most also build a RingEnv for the call, so that the ring code uses the daemon's
 * settings but writes to this call's log.
 */
#include "agent/guestagent/ring_verbs.h"

#include "agent/guestagent/app_uninstall.h"
#include "agent/guestagent/app_usage.h"
#include "agent/guestagent/client/records_app.h"
#include "agent/guestagent/client/records_common.h"
#include "agent/guestagent/client/records_data.h"
#include "agent/guestagent/converge.h"
#include "agent/guestagent/ring/quiesced_member.h"
#include "agent/guestagent/ring/ring_members.h"
#include "agent/guestagent/ring/ring_record.h"
#include "agent/guestagent/ring/ring_restore.h"
#include "agent/guestagent/ring/ring_snapshot.h"

namespace pelmor::guestagent::internal {
namespace {

using guestfirmware::Outcome;

// Works on a copy: the daemon's settings when the call carries them, defaults otherwise. Setting
// the log therefore leaves the shared settings untouched.
RingEnv ringEnv(const VerbCall& call) {
  RingEnv env = call.ring ? *call.ring : RingEnv{};
  env.log = call.log;
  return env;
}

}  // namespace

Outcome DataMember(const VerbCall& call) {
  return WithRequest<SnapshotRequest>(call, [&](const SnapshotRequest& request) -> base::Status {
    // The snapshot comes first and its failure ends the verb, so only a member that exists is
    // recorded.
    if (base::Status taken = takeSnapshot(call.ctx, call.executor, call.run_checked,
                                          request.data_dir, request.path, request.sidecar);
        !taken) {
      return taken;
    }
    // Without a sidecar there is nothing to enter in the bookkeeping, and the bare snapshot is
    // already a success.
    if (request.sidecar.empty()) return {};
    // A sidecar that does not parse leaves the member taken but outside the bookkeeping.
    if (base::Result<manifest::SnapshotMeta> meta =
            base::DecodeJson<manifest::SnapshotMeta>(request.sidecar)) {
      recordMember(call.ctx, call.executor, ringEnv(call), request.path, std::move(*meta));
    }
    return {};
  });
}

Outcome DataMemberQuiesced(const VerbCall& call) {
  return WithRequest<SnapshotRequest>(call, [&](const SnapshotRequest& request) {
    return quiescedMember(call.ctx, call.executor, ringEnv(call), call.run_checked, request);
  });
}

Outcome DataMembers(const VerbCall& call) {
  return WithRequest<AppRequest>(call, [&](const AppRequest& request) {
    return listMembers(call.ctx, call.executor, request.app, call.log);
  });
}

Outcome StorageUsage(const VerbCall& call) {
  return WithRequest<AppRequest>(
      call, [&](const AppRequest& request) -> base::Result<dashboard::AppUsage> {
        // The usage pointer is optional in the server's setup, so this verb must refuse when it
        // was not handed in.
        if (call.usage == nullptr) {
          return base::Fail(
              base::Error("storage.usage: only the control daemon keeps usage walks"));
        }
        return appUsage(call.ctx, call.executor, *call.usage, request.app,
                        ringEnv(call).clock->Now());
      });
}

Outcome DataRestore(const VerbCall& call) {
  return WithRequest<SnapshotRequest>(call, [&](const SnapshotRequest& request) {
    // The checked runner goes along beside the executor: it words command failures, while the
    // executor answers directly.
    return restoreMember(call.ctx, call.executor, ringEnv(call), call.run_checked, request);
  });
}

Outcome AppUninstall(const VerbCall& call) {
  return WithRequest<AppUninstallRequest>(call, [&](const AppUninstallRequest& request) {
    // Converging is passed as a callback, so uninstallApp chooses the moment. It captures the call
    // by reference and must not outlive this handler.
    const ConvergeAllFunc converge = [&call](const base::Context& ctx, Executor& executor) {
      base::Result<std::vector<std::string>> converged =
          Converge(ctx, executor, "", {.log = call.log});
      // The list of converged names is dropped; uninstallApp learns only success or the error.
      return converged ? base::Status{} : base::Status(base::Fail(converged.error()));
    };
    // The time comes from the request, not from the ring's clock as in the usage verb.
    return uninstallApp(call.ctx, call.executor, ringEnv(call), call.run_checked, converge,
                        request.app, request.keep, request.at.time);
  });
}

Outcome AppReinstate(const VerbCall& call) {
  return WithRequest<AppReinstateRequest>(call, [&](const AppReinstateRequest& request) {
    // The request names both the app and the member to bring back; finding and checking them is
    // left to reinstateApp.
    return reinstateApp(call.ctx, call.executor, ringEnv(call), call.run_checked, request.app,
                        request.member);
  });
}

}  // namespace pelmor::guestagent::internal
