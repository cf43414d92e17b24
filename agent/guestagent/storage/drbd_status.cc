/*
 * Answers the drbd.status request. The payload is decoded first, then a node that is alone gets a
 * mostly fixed view from systemctl, and the others get the parsed output of drbdsetup.
 */
#include "agent/guestagent/storage/drbd_status.h"

#include "agent/drbd/status.h"
#include "agent/guestagent/client/records_storage.h"
#include "agent/guestagent/storage/storage_node.h"
#include "base/json.h"
#include "base/strings.h"

namespace pelmor::guestagent {

base::Result<model::Cluster> DrbdStatus(const base::Context& ctx, Executor& executor,
                                        std::string_view payload) {
  base::Result<ResourceRequest> request = base::DecodeJson<ResourceRequest>(payload);
  if (!request) return base::Fail(request.error());
  if (internal::alone(executor)) return internal::loneCluster(ctx, executor);
  base::RunResult status = executor.Run(ctx, "drbdsetup", {"status", "--json"});
  // Output of a failed run is not parsed; the status error, such as "exit status 20", is the
  // answer.
  if (!status.ok()) return base::Fail(status.status.error());
  return drbd::ParseCluster(status.output, request->resource);
}

namespace internal {

model::Cluster loneCluster(const base::Context& ctx, Executor& executor) {
  base::RunResult chain = executor.Run(ctx, "systemctl", {"is-active", "pelmor-chain.target"});
  // `primary` needs both a zero exit and the exact word: "active" with exit 1 gives false, and so
  // does "active-ish" with exit 0.
  return model::Cluster{
      .primary = chain.ok() && base::TrimSpace(chain.output) == "active",
      .quorate = true,
      .connected = 0,
      .diskful = true,
      .uptodate = true,
      .peers = {},
  };
}

}  // namespace internal

}  // namespace pelmor::guestagent
