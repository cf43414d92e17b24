// The running processes by program name, and their end: what the install and the uninstall use
// to end the notification-area icons (a toolhelp snapshot on Windows, /proc on Linux).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace pelmor::platform {

struct RunningProcess {
  uint32_t pid = 0;
  // The executable's file name, without its folder.
  std::string name;
};

class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  virtual base::Result<std::vector<RunningProcess>> List() = 0;
  // Ends the process (exit code 0 on Windows, SIGKILL here) and waits up to `bound` for it to
  // be gone. A process that cannot be opened answers an error.
  virtual base::Status End(uint32_t pid, base::Duration bound) = 0;
};

class LinuxProcessTable final : public ProcessTable {
 public:
  base::Result<std::vector<RunningProcess>> List() override;
  base::Status End(uint32_t pid, base::Duration bound) override;
};

// A toolhelp snapshot of the processes; the end is TerminateProcess with exit code 0.
class WindowsProcessTable final : public ProcessTable {
 public:
  base::Result<std::vector<RunningProcess>> List() override;
  base::Status End(uint32_t pid, base::Duration bound) override;
};

}  // namespace pelmor::platform
