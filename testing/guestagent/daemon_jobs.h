// The control daemon's side of the guest's background jobs, for a test: a lifetime that ends when
// the object goes, and the tasks it then joins.
#pragma once

#include <utility>

#include "agent/guestagent/core/job_slot.h"
#include "base/context.h"
#include "base/task_group.h"

namespace pelmor::testing {

struct DaemonJobs {
  base::TaskGroup tasks;
  std::pair<base::Context, base::CancelFunc> lifetime =
      base::WithCancel(base::Context::Background());
  guestagent::internal::DaemonJobs jobs{lifetime.first, tasks};

  ~DaemonJobs() { lifetime.second(); }
};

}  // namespace pelmor::testing
