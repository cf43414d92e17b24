// The seam between components that run commands and the operating system, so that tests can
// hand a component a scripted runner instead.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/process.h"

namespace pelmor::base {

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;

  // As base::Run.
  virtual RunResult Run(const Context& ctx, std::vector<std::string> argv,
                        RunOptions options = {}) = 0;

  // As base::RunChecked, through Run.
  Result<std::string> RunChecked(const Context& ctx, std::vector<std::string> argv,
                                 RunOptions options = {}) {
    RunResult result = Run(ctx, argv, std::move(options));
    return CheckedOutput(argv, result);
  }
};

// Runs commands on this machine with base::Run.
class OsCommandRunner final : public CommandRunner {
 public:
  RunResult Run(const Context& ctx, std::vector<std::string> argv,
                RunOptions options = {}) override {
    return base::Run(ctx, std::move(argv), std::move(options));
  }
};

}  // namespace pelmor::base
