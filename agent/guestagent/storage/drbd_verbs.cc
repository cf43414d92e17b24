/*
 * Carries out requests to change or read a node's DRBD resource and its promoter. Where a verb
 * takes a request, that is decoded before anything else, files are replaced next, and the command
 * that relies on them runs last. The four reactor verbs from ReactorActive on ask alone() at each
 * call which kind of node this is. Between calls the verbs share no memory, just the files under
 * /run/pelmor and the state of the systemd units.
 */
#include "agent/guestagent/storage/drbd_verbs.h"

#include <string>

#include "agent/guestagent/client/records_storage.h"
#include "agent/guestagent/core/paths.h"
#include "agent/guestagent/storage/storage_node.h"
#include "agent/guestagent/units/units.h"
#include "base/json.h"
#include "base/strings.h"

namespace pelmor::guestagent::internal {

namespace {

using guestfirmware::Outcome;

constexpr char kReactorUnit[] = "drbd-reactor.service";
constexpr char kChainTarget[] = "pelmor-chain.target";

// Replaced whole, since the DRBD tools and the promoter may read them at any moment.
base::Status writeReactorConfig(Executor& executor, std::string_view text) {
  return executor.ReplaceFile(kReactorConfigPath, text, 0644);
}

}  // namespace

// The resource file goes in before `drbdadm adjust`, which reads it to bring the running resource
// in line. An error ends the verb at its step, and a file replaced before that stays replaced.
Outcome DrbdAdjust(const VerbCall& call) {
  auto request = base::DecodeJson<ProvisionRequest>(call.payload.text);
  if (!request) return Outcome::Failed(request.error());
  // The name is checked before anything is written or run.
  base::Result<std::string> res = ResPath(request->resource);
  if (!res) return Outcome::Failed(res.error());
  if (base::Status written = call.executor.ReplaceFile(*res, request->res_config, 0644); !written) {
    return Outcome::Failed(written.error());
  }
  // An empty text means no change, so the promoter configuration already in place is kept instead
  // of being blanked.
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
  // As in DrbdAdjust, empty keeps the file, so the promoter can start from the configuration an
  // earlier adjust wrote.
  if (!request->snippet.empty()) {
    if (base::Status written = writeReactorConfig(call.executor, request->snippet); !written) {
      return Outcome::Failed(written.error());
    }
  }
  return Outcome::From(call.run_checked("systemctl", {"start", kReactorUnit}));
}

Outcome ReactorActive(const VerbCall& call) {
  // With no promoter on a lone node, the answer is true without asking systemd.
  if (alone(call.executor)) return Outcome::Of(true);
  base::RunResult active = call.executor.Run(call.ctx, "systemctl", {"is-active", kReactorUnit});
  // The text is compared as well as the exit code, so "activating" with exit 0 is false. A
  // systemctl that fails gives false, not an error.
  return Outcome::Of(active.ok() && base::TrimSpace(active.output) == "active");
}

// Undone by ReactorResume, which starts the same unit. Neither touches the configuration file.
Outcome ReactorPause(const VerbCall& call) {
  if (alone(call.executor)) return Outcome::None();
  return Outcome::From(call.run_checked("systemctl", {"stop", kReactorUnit}));
}

Outcome ReactorResume(const VerbCall& call) {
  if (alone(call.executor)) return Outcome::None();
  return Outcome::From(call.run_checked("systemctl", {"start", kReactorUnit}));
}

// Takes this node out of serving: the promoter's own eviction on a replicated node; on a node
// alone the chain itself is stopped (and kept masked when asked), or unmasked and started again.
Outcome ReactorEvict(const VerbCall& call) {
  auto request = base::DecodeJson<EvictRequest>(call.payload.text);
  if (!request) return Outcome::Failed(request.error());
  if (!alone(call.executor)) {
    std::vector<std::string> args{"evict"};
    // The two options exclude each other and unmask is looked at first, so a request with both
    // runs `evict -u`.
    if (request->unmask) {
      args.push_back("-u");
    } else if (request->keep_masked) {
      args.push_back("--keep-masked");
    }
    return Outcome::From(call.run_checked("drbd-reactorctl", args));
  }
  const UnitPaths paths = UnitPaths::FromEnvironment();
  if (request->unmask) {
    if (base::Status unmasked = UnmaskRendered(call.ctx, call.executor, paths, kChainTarget);
        !unmasked) {
      return Outcome::Failed(unmasked.error());
    }
  } else {
    if (base::Status stopped =
            call.run_checked("systemctl", {"stop", kChainTarget, "pelmor-primary-storage.service"});
        !stopped) {
      return Outcome::Failed(stopped.error());
    }
    // Masking follows the stop and ends the verb here, because systemd refuses to start a masked
    // unit.
    if (request->keep_masked) {
      return Outcome::From(MaskRendered(call.ctx, call.executor, paths, kChainTarget));
    }
  }
  // Reached after an unmask, to bring the chain back, and after a plain stop, which makes the
  // eviction a restart.
  return Outcome::From(call.run_checked("systemctl", {"start", kChainTarget}));
}

}  // namespace pelmor::guestagent::internal
