// The app adapters' executor over this machine, for tests that check what an adapter leaves on a
// real file system (contents, owners, modes) and feed it to a real program. Commands run for real
// unless a test answers them; a write or a command can be made to fail.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/apps/executor.h"

namespace pelmor::testing {

class ScratchExecutor : public apps::Executor {
 public:
  // Answers a command (argv: the program, then its arguments) instead of running it, when it
  // returns a result; set before the executor is used.
  std::function<std::optional<base::RunResult>(const std::vector<std::string>& argv)> answer;

  // Replacing a file at this path fails with EACCES; a command whose program is this fails with
  // exit status 1 and the output "refused".
  void FailWrite(std::string path);
  void FailCommand(std::string program);

  // Every command, as its words joined by blanks, and every replaced file ("write <path>"), in
  // order.
  std::vector<std::string> Log() const;

  base::Result<std::string> ReadFile(const std::string& path) override;
  base::RunResult Run(const base::Context& ctx, const std::string& program,
                      const std::vector<std::string>& args) override;
  base::Status ReplaceFile(const std::string& path, std::string_view data, mode_t mode) override;

 private:
  mutable std::mutex mutex_;
  std::set<std::string> failing_writes_;
  std::set<std::string> failing_commands_;
  std::vector<std::string> log_;
};

}  // namespace pelmor::testing
