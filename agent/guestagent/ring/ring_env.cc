/*
 * Names the per-app lock file under the run folder, and wraps the executor as a runner that adds
 * nothing to its errors.
 */
#include "agent/guestagent/ring/ring_env.h"

#include "agent/guestagent/core/run_lock.h"

namespace pelmor::guestagent::internal {

base::Result<base::UniqueFd> lockRing(const base::Context& ctx, const RingEnv& env,
                                      std::string_view app) {
  return runLock(ctx, env.run_dir + "/ring/" + std::string(app) + ".lock");
}

RunCheckedFunc bareRunner(const base::Context& ctx, Executor& executor) {
  // Both are captured by reference, so the runner must not outlive either.
  return [&ctx, &executor](const std::string& command, const std::vector<std::string>& args) {
    return executor.Run(ctx, command, args).status;
  };
}

}  // namespace pelmor::guestagent::internal
