// The update task layer for tests: records every task started and answers as scripted, running
// an optional action in its place (a launcher leaving its verdict).
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "agent/selfupdate/task_scheduler.h"

namespace pelmor::testing {

class FakeTaskScheduler final : public selfupdate::TaskScheduler {
 public:
  Started Run(const base::Context& ctx, std::string_view name) override;
  std::vector<std::string> Runs() const;

  // Set before the runs.
  std::function<void()> on_run;
  base::Status status;
  std::string output;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> runs_;
};

}  // namespace pelmor::testing
