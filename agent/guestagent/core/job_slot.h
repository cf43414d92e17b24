// The one shape of the guest's background jobs (the backup, the files tick): a start that
// answers at once, a job in a task of its own, a report handed out exactly once.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context.h"
#include "base/task_group.h"

namespace pelmor::guestagent::internal {

// What the control daemon lends its jobs: its lifetime, which its exit ends (killing a job's
// commands, so that no exit waits on one), and the tasks it joins before it returns. No request
// ends the lifetime: a job outlives the request that started it.
struct DaemonJobs {
  base::Context lifetime;
  base::TaskGroup& tasks;
};

template <typename Report>
class JobSlot {
 public:
  // Runs `job` in a task of `jobs` unless one runs or its report waits (false then).
  bool Start(DaemonJobs& jobs, std::function<Report(const base::Context&)> job) {
    std::lock_guard lock(mu_);
    if (running_ || report_) return false;
    running_ = true;
    jobs.tasks.Go([this, lifetime = jobs.lifetime, job = std::move(job)] {
      Report report = job(lifetime);
      std::lock_guard done(mu_);
      report_ = std::move(report);
      running_ = false;
    });
    return true;
  }

  // Marks the slot busy for work the caller does in its own thread, so that no job starts
  // beside it; false when a job runs. A waiting report stays. Release ends the hold.
  bool Hold() {
    std::lock_guard lock(mu_);
    if (running_) return false;
    running_ = true;
    return true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    running_ = false;
  }

  // Whether a job runs (or a hold lasts), and the finished report, which leaves the slot. Only a
  // hold sets the two together.
  std::pair<bool, std::optional<Report>> Take() {
    std::lock_guard lock(mu_);
    std::optional<Report> report = std::move(report_);
    report_.reset();
    return {running_, std::move(report)};
  }

 private:
  std::mutex mu_;
  bool running_ = false;
  std::optional<Report> report_;
};

}  // namespace pelmor::guestagent::internal
