/*
 * Finds a running service by comparing its unit name with the first line of each process's comm
 * file in /proc; the kernel cuts that name to 15 characters.
 */
#include <filesystem>
#include <fstream>

#include "agent/host/network/address_watch.h"

namespace pelmor::host {

std::string serviceOf(const RemoteTool& tool) { return tool.unit; }

bool serviceRunning(const std::string& unit) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may exit after it was listed; its comm then yields no line and it is passed over.
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == unit) return true;
  }
  return false;
}

}  // namespace pelmor::host
