// The operating system's executor with systemd's units and the containers told by the caller:
// for the guest code that stops and starts an app's units and runs a check container around
// real file work on a real volume.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/guestagent/core/executor.h"

namespace pelmor::testing {

class ToldUnits : public guestagent::OsExecutor {
 public:
  struct UnitCall {
    std::string call;  // "stop <unit>" or "start <unit>"
    std::chrono::steady_clock::time_point at;
  };

  // The units `systemctl is-active` finds active; stop and start change it.
  std::set<std::string> active;
  // A stop of this unit fails with "exit status 1" and the output "Job failed.\n".
  std::string failing_stop;
  // What every `podman` command prints (exit status 0); podman itself runs when unset.
  std::optional<std::string> podman_output;
  // Exchange fails with EXDEV when set.
  bool fail_exchange = false;

  // The stops and starts, in order.
  std::vector<UnitCall> UnitCalls() const;
  // Their `call` texts alone.
  std::vector<std::string> UnitCallTexts() const;

  base::RunResult Run(const base::Context& ctx, const std::string& program,
                      const std::vector<std::string>& args) override;
  base::Status Exchange(const std::string& a, const std::string& b) override;

 private:
  mutable std::mutex mutex_;
  std::vector<UnitCall> unit_calls_;
};

}  // namespace pelmor::testing
