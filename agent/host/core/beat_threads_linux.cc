// The stall report's thread list on Linux, from /proc/self/task.
#include <dirent.h>

#include <string>
#include <string_view>

#include "agent/host/core/beat.h"
#include "base/read_file.h"
#include "base/strings.h"

namespace pelmor::host {
namespace {

// A small /proc file, trimmed; empty when it cannot be read (the process may be gone).
std::string readSmall(const std::string& path) {
  base::Result<std::string> text = base::ReadFile(path, 64 << 10);
  return text ? std::string(base::TrimSpace(*text)) : std::string();
}

}  // namespace

std::string threadReport(std::size_t cap) {
  std::string out;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return "(no thread list: /proc/self/task cannot be read)\n";
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string base = std::string("/proc/self/task/") + e->d_name;
    std::string stat = readSmall(base + "/stat");
    // The state is the field after the parenthesised name.
    std::string state = "?";
    if (auto close = stat.rfind(')'); close != std::string::npos && close + 2 < stat.size()) {
      state = stat.substr(close + 2, 1);
    }
    const std::string wchan = readSmall(base + "/wchan");
    const std::string_view waiting = wchan.empty() || wchan == "0" ? "-" : std::string_view(wchan);
    out += fmt::format("thread {} {}: state {}, waiting in {}\n", e->d_name,
                       readSmall(base + "/comm"), state, waiting);
    if (out.size() >= cap) {
      out.resize(cap);
      break;
    }
  }
  ::closedir(dir);
  return out;
}

}  // namespace pelmor::host
