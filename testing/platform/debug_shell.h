// The guest's repair shell on its second serial port, reached through the debug console socket
// that the host arms over QMP: runs shell commands in a guest without any network.
#pragma once

#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"

namespace pelmor::testing {

// What the guest's shell printed, without the console's carriage returns (it ends its lines with
// CR LF); a failed run fails the test, naming `command`, and reads as "".
std::string ConsoleText(const base::Result<std::string>& said, std::string_view command);

class DebugShell {
 public:
  explicit DebugShell(std::string qmp_sock) : qmp_sock_(std::move(qmp_sock)) {}
  ~DebugShell();
  DebugShell(const DebugShell&) = delete;
  DebugShell& operator=(const DebugShell&) = delete;

  // Arms the console on first use, runs `command` in the guest's shell and returns what it
  // printed (standard output only, trimmed). The line is sent again every few seconds until the
  // shell answers: the getty may still be starting.
  base::Result<std::string> Run(base::Duration within, const std::string& command);
  // Run, for a test: a shell that does not answer fails the test and reads as "".
  std::string Text(base::Duration within, const std::string& command);

 private:
  base::Status Connect();

  std::string qmp_sock_;
  int fd_ = -1;
  int runs_ = 0;
};

}  // namespace pelmor::testing
