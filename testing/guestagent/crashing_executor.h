// An Executor that stands for a process killed in the middle of its Nth operation that changes
// something (a write, a replace or a command; reads are not counted). That operation leaves what
// a kill halfway through it would: an in-place write has truncated the file and written half of
// the new bytes, a durable replace has half of them in its hidden temporary beside the target
// and the target untouched, a command never ran. It and every later call fail with "killed".
#pragma once

#include <atomic>
#include <climits>
#include <mutex>
#include <string>
#include <vector>

#include "agent/guestagent/core/executor.h"

namespace pelmor::testing {

class CrashingExecutor : public guestagent::Executor {
 public:
  static constexpr int kNever = INT_MAX;

  // `crash_at` counts from 0; a step of fewer operations runs whole.
  CrashingExecutor(guestagent::Executor& inner, int crash_at)
      : inner_(inner), crash_at_(crash_at) {}

  // Whether the kill came.
  bool Crashed() const { return operations_ > crash_at_; }
  // The commands that ran, program first, in order.
  std::vector<std::vector<std::string>> Commands() const;

  base::Result<std::string> ReadFile(const std::string& path) override;
  base::RunResult Run(const base::Context& ctx, const std::string& program,
                      const std::vector<std::string>& args) override;
  base::Status Sethostname(const std::string& name) override;
  base::Status WriteFile(const std::string& path, std::string_view data) override;
  base::Result<std::vector<std::string>> IPv4Addrs(const std::string& device) override;
  base::Result<std::vector<std::string>> ListDir(const std::string& path) override;
  base::Result<guestagent::FileInfo> Stat(const std::string& path) override;
  base::Status ReplaceFile(const std::string& path, std::string_view data, mode_t mode) override;
  base::Result<guestagent::FileInfo> Lstat(const std::string& path) override;
  // A removal changes something: the kill falls in it or before it as in any write.
  base::Status Remove(const std::string& path) override;
  base::Status RemoveBeneath(const std::string& root, const std::string& relative) override;
  base::Result<std::string> ReadBeneath(const std::string& root, const std::string& relative,
                                        size_t max_bytes = 1 << 20) override;
  // One step: the kill falls before it or after it, never halfway.
  base::Status Exchange(const std::string& a, const std::string& b) override;

 private:
  // Counts a changing operation: true when it runs whole, false when the kill falls in it or
  // came before.
  bool Proceed();

  guestagent::Executor& inner_;
  const int crash_at_;
  std::atomic<int> operations_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::vector<std::string>> commands_;
};

}  // namespace pelmor::testing
