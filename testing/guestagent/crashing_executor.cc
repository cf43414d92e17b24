/*
 * Passes calls through to a wrapped executor until a running count of changing operations reaches
 * the configured point, then fails them. Changing methods go through Proceed, which advances the
 * count; reading methods ask Crashed, which only looks at it, so extra reads do not move the kill.
 * The wrapped executor is held by reference, so it must outlive this object, and a test can
 * inspect it afterwards for the state left behind.
 */
#include "testing/guestagent/crashing_executor.h"

namespace pelmor::testing {

namespace {

base::Error Killed() { return base::Error("killed"); }

}  // namespace

// The value before the increment decides. With crash_at_ 2 the first two calls see 0 and 1 and
// proceed; the third sees 2, fails and leaves operations_ at 3, which turns Crashed() true.
bool CrashingExecutor::Proceed() { return operations_++ < crash_at_; }

base::Result<std::string> CrashingExecutor::ReadFile(const std::string& path) {
  if (Crashed()) return base::Fail(Killed());
  return inner_.ReadFile(path);
}

std::vector<std::vector<std::string>> CrashingExecutor::Commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

base::RunResult CrashingExecutor::Run(const base::Context& ctx, const std::string& program,
                                      const std::vector<std::string>& args) {
  if (Proceed()) {
    {
      // Recorded before the run, so a command that fails by itself is listed but a killed one is
      // not. The lock ends before inner_.Run, so a long command does not block Commands().
      std::lock_guard lock(mutex_);
      commands_.push_back({program});
      commands_.back().insert(commands_.back().end(), args.begin(), args.end());
    }
    return inner_.Run(ctx, program, args);
  }
  base::RunResult killed;
  killed.status = base::Fail(Killed());
  return killed;
}

base::Status CrashingExecutor::Sethostname(const std::string& name) {
  if (!Proceed()) return base::Fail(Killed());
  return inner_.Sethostname(name);
}

base::Status CrashingExecutor::WriteFile(const std::string& path, std::string_view data) {
  if (Proceed()) return inner_.WriteFile(path, data);
  // The count equals crash_at_ + 1 right after the kill; a later call counts further and leaves
  // the file alone. Five bytes of data leave two.
  if (operations_ == crash_at_ + 1) (void)inner_.WriteFile(path, data.substr(0, data.size() / 2));
  return base::Fail(Killed());
}

base::Result<std::vector<std::string>> CrashingExecutor::IPv4Addrs(const std::string& device) {
  if (Crashed()) return base::Fail(Killed());
  return inner_.IPv4Addrs(device);
}

base::Result<std::vector<std::string>> CrashingExecutor::ListDir(const std::string& path) {
  if (Crashed()) return base::Fail(Killed());
  return inner_.ListDir(path);
}

base::Result<guestagent::FileInfo> CrashingExecutor::Stat(const std::string& path) {
  if (Crashed()) return base::Fail(Killed());
  return inner_.Stat(path);
}

base::Status CrashingExecutor::ReplaceFile(const std::string& path, std::string_view data,
                                           mode_t mode) {
  if (Proceed()) return inner_.ReplaceFile(path, data, mode);
  if (operations_ == crash_at_ + 1) {
    // Without a slash, npos + 1 wraps to 0 and the whole path is the name. For /etc/hosts the half
    // lands in /etc/.hosts.tmp-0123456789abcdef.
    const size_t name_at = path.rfind('/') + 1;
    const std::string temporary =
        path.substr(0, name_at) + "." + path.substr(name_at) + ".tmp-0123456789abcdef";
    (void)inner_.WriteFile(temporary, data.substr(0, data.size() / 2));
  }
  return base::Fail(Killed());
}

base::Result<guestagent::FileInfo> CrashingExecutor::Lstat(const std::string& path) {
  if (Crashed()) return base::Fail(Killed());
  return inner_.Lstat(path);
}

base::Status CrashingExecutor::Remove(const std::string& path) {
  if (!Proceed()) return base::Fail(Killed());
  return inner_.Remove(path);
}

base::Status CrashingExecutor::Exchange(const std::string& a, const std::string& b) {
  if (!Proceed()) return base::Fail(Killed());
  return inner_.Exchange(a, b);
}

base::Status CrashingExecutor::RemoveBeneath(const std::string& root, const std::string& relative) {
  if (!Proceed()) return base::Fail(Killed());
  return inner_.RemoveBeneath(root, relative);
}

base::Result<std::string> CrashingExecutor::ReadBeneath(const std::string& root,
                                                        const std::string& relative,
                                                        size_t max_bytes) {
  if (Crashed()) return base::Fail(Killed());
  return inner_.ReadBeneath(root, relative, max_bytes);
}

}  // namespace pelmor::testing
