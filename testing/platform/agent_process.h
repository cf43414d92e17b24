// One `pelmor-agent run` for the end-to-end tests: the program started with an environment of
// the test's, its standard error appended to a log file that the test reads as it grows.
#pragma once

#include <sys/types.h>

#include <future>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/process.h"
#include "base/time.h"

namespace pelmor::testing {

class AgentProcess {
 public:
  // `prefix` runs the agent in another network namespace (`ip netns exec NAME`, ...).
  AgentProcess(std::string binary, std::vector<std::pair<std::string, std::string>> env,
               std::string log, std::string pid, std::vector<std::string> prefix = {});
  // Kills an agent that is still running.
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  pid_t Pid();
  void Signal(int sig);
  // The exit code once the agent has ended within `within`; -2 when it is still running.
  int ExitWithin(base::Duration within);
  // CPU time the agent's threads have used so far, from the scheduler's nanosecond counts (the
  // process's own tick counts are too coarse for a tick of a few milliseconds).
  double CpuMillis();

 private:
  std::string log_;
  std::string pid_file_;
  std::future<base::RunResult> done_;
};

// How often `text` occurs in `log`.
size_t CountInLog(std::string_view log, std::string_view text);
// Waits until `text` has appeared `times` times in the log file, or the run failed (a line
// "host agent: ..." ends it).
bool WaitForLog(const std::string& log_path, std::string_view text, base::Duration within,
                size_t times = 1);

}  // namespace pelmor::testing
