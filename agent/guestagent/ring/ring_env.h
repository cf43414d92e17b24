// What the snapshot ring's bookkeeping works with beside the executor, and the lock that keeps
// its changes to one app's members from interleaving.
#pragma once

#include <string>
#include <string_view>

#include "agent/guestagent/apps/ring_adapter.h"
#include "agent/guestagent/core/executor.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/unique_fd.h"

namespace pelmor::guestagent::internal {

inline constexpr char kDefaultRunDir[] = "/run/pelmor";

struct RingEnv {
  base::Logf log;
  const RingAdapters* adapters = &AdapterSwitch();
  // The run folder (PELMOR_RUN_DIR): the ring locks under "ring/", the apps' inbound tokens and
  // the inbound socket.
  std::string run_dir = kDefaultRunDir;
  base::Clock* clock = &base::RealClock();
};

// The app's ring lock, held until the descriptor closes. It is a lock file rather than a mutex
// because the container units' start process enters, replaces, settles and prunes the same
// members as the daemon's pass; two descriptors of one process exclude each other as well, so
// it also serialises the daemon's own tasks. The wait ends with the context's error.
base::Result<base::UniqueFd> lockRing(const base::Context& ctx, const RingEnv& env,
                                      std::string_view app);

// A runner whose failure is the executor's bare command error, for the one-shot processes: their
// log line names the step already.
RunCheckedFunc bareRunner(const base::Context& ctx, Executor& executor);

}  // namespace pelmor::guestagent::internal
