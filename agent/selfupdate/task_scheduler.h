// Starting the machine's update task by name: the scheduled task on Windows, a one-shot unit
// running the release's launcher on Linux. Creating and deleting the task is the install's part.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace pelmor::selfupdate {

class TaskScheduler {
 public:
  virtual ~TaskScheduler() = default;
  // Starts the task `name` without waiting for it to end. The output is what the starting
  // command printed (shown beside a failure).
  struct Started {
    std::string output;
    base::Status status;
  };
  virtual Started Run(const base::Context& ctx, std::string_view name) = 0;
};

}  // namespace pelmor::selfupdate
