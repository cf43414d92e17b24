#include "agent/host/core/agent_lock.h"

#include <charconv>

namespace pelmor::host {

std::string AgentLockPath(const DataFolder& folder) { return folder.Under({"run", "agent.lock"}); }

base::Error AlreadyRunning(int64_t pid) {
  return base::Errorf("pelmor is already running here (pid {})", pid);
}

namespace internal {

int64_t lockedPid(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  int64_t pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  return ec == std::errc() && end == text.data() + text.size() ? pid : 0;
}

}  // namespace internal
}  // namespace pelmor::host
