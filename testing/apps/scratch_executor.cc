/*
 * Carries out an app adapter's reads, commands and file replacements on the real machine, with
 * hooks to log, refuse or answer them. A command is logged first, then checked against the refused
 * programs, then offered to `answer`, and run for real only if none of these settled it. A
 * replacement is logged and checked likewise before it reaches the disk. The mutex guards the log
 * and both failure sets.
 */
#include "testing/apps/scratch_executor.h"

#include <cerrno>

#include "base/read_file.h"
#include "base/strings.h"
#include "shared/atomicfile/atomicfile.h"

namespace pelmor::testing {

void ScratchExecutor::FailWrite(std::string path) {
  std::lock_guard lock(mutex_);
  failing_writes_.insert(std::move(path));
}

void ScratchExecutor::FailCommand(std::string program) {
  std::lock_guard lock(mutex_);
  failing_commands_.insert(std::move(program));
}

std::vector<std::string> ScratchExecutor::Log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

base::Result<std::string> ScratchExecutor::ReadFile(const std::string& path) {
  return base::ReadFile(path);
}

base::RunResult ScratchExecutor::Run(const base::Context& ctx, const std::string& program,
                                     const std::vector<std::string>& args) {
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  {
    // The lock ends with this block, so a slow command doesn't hold up other threads and `answer`
    // may itself call Log().
    std::lock_guard lock(mutex_);
    log_.push_back(base::Join(argv, " "));
    // Only the program is compared, exactly as passed: refusing "restic" doesn't refuse
    // "/usr/bin/restic". A refusal wins over `answer`.
    if (failing_commands_.contains(program)) {
      base::RunResult refused;
      refused.output = "refused\n";
      refused.exit = base::ExitInfo::Exited(1);
      refused.status = base::Fail(base::ExitStatusError(refused.exit));
      return refused;
    }
  }
  if (answer) {
    if (std::optional<base::RunResult> answered = answer(argv)) return *answered;
  }
  return base::Run(ctx, argv);
}

base::Status ScratchExecutor::ReplaceFile(const std::string& path, std::string_view data,
                                          mode_t mode) {
  {
    std::lock_guard lock(mutex_);
    log_.push_back("write " + path);
    // The refused attempt is in the log already, and the file at `path` stays untouched.
    if (failing_writes_.contains(path)) {
      return base::Fail(base::Error::FromErrno(EACCES, "open", path));
    }
  }
  return atomicfile::Write(path, data, mode, 0755);
}

}  // namespace pelmor::testing
