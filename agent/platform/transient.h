// Reading a unit's argument list (systemd-run's command line) and composing a Windows command
// line from an argument vector: the pure halves of the unit runners.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/windows_command_line.h"

namespace pelmor::platform::internal {

// The parsed unit arguments.
struct transient {
  std::string unit;               // --unit=
  std::string log;                // the last StandardOutput/StandardError=append: path, or ""
  std::vector<std::string> exec;  // the command after "--"
  bool restart = false;           // Restart=always or on-failure: the command is started again
  bool on_failure = false;        // Restart=on-failure: only after an exit that is not 0
  int restart_sec = 1;            // RestartSec=, whole seconds: the pause before a start again
  // NetworkNamespacePath=: the network namespace the command runs in (with its own view of /sys,
  // as `ip netns exec` gives it), or empty for the starter's.
  std::string network_namespace{};
};

// Fails with "platform: a transient unit needs --unit= and a command after --" when the list
// names no unit or no command.
base::Result<transient> parseTransient(const std::vector<std::string>& args);

// The command line that CommandLineToArgvW reads back as `args` (base::WindowsCommandLine).
inline std::string windowsCommandLine(const std::vector<std::string>& args) {
  return base::WindowsCommandLine(args);
}

}  // namespace pelmor::platform::internal
