/*
 * Runs the agent as a child process and lets a test signal it, wait for its exit, measure its CPU
 * use and follow its log. The constructor starts a shell that leaves its pid in a file; Signal and
 * CpuMillis find the process through Pid(), which polls that file. The exit code travels back
 * through the future that ExitWithin and the destructor wait on.
 */
#include <fmt/format.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/context.h"
#include "base/parse_int.h"
#include "base/read_file.h"
#include "base/strings.h"
#include "testing/platform/agent_process.h"

namespace pelmor::testing {

using namespace std::chrono_literals;

AgentProcess::AgentProcess(std::string binary, std::vector<std::pair<std::string, std::string>> env,
                           std::string log, std::string pid, std::vector<std::string> prefix)
    : log_(std::move(log)), pid_file_(std::move(pid)) {
  // A pid left by an earlier run would otherwise be read by Pid() before the new shell has written
  // its own.
  std::filesystem::remove(pid_file_);
  base::RunOptions options;
  options.env = std::move(env);
  // The shell records the agent's pid and hands over to it: the agent gets the signals itself.
  std::vector<std::string> argv = std::move(prefix);
  // The arguments after the script become $0, $1 and $2: binary, pid file, log. exec keeps the
  // shell's pid, so the recorded number stays valid.
  argv.insert(argv.end(), {"sh", "-c", "echo $$ > \"$1\"; exec \"$0\" run 2>>\"$2\"",
                           std::move(binary), pid_file_, log_});
  done_ = std::async(std::launch::async, [options, argv = std::move(argv)] {
    return base::Run(base::Context::Background(), argv, options);
  });
}

AgentProcess::~AgentProcess() {
  // ExitWithin's get() leaves the future invalid, and waiting on it then would be undefined.
  if (done_.valid() && done_.wait_for(0s) != std::future_status::ready) {
    Signal(SIGKILL);
    done_.wait();
  }
}

pid_t AgentProcess::Pid() {
  // 100 tries 50 ms apart give the shell about 5 seconds; text that doesn't parse as a number is
  // read again.
  for (int i = 0; i < 100; ++i) {
    auto text = base::ReadFile(pid_file_);
    if (text) {
      auto pid = base::ParseInt64(base::TrimSpace(*text));
      if (pid) return static_cast<pid_t>(*pid);
    }
    std::this_thread::sleep_for(50ms);
  }
  return -1;
}

void AgentProcess::Signal(int sig) {
  pid_t pid = Pid();
  // Pid() gives -1 on failure, and kill(-1) would signal every process the caller may signal.
  if (pid > 0) ::kill(pid, sig);
}

int AgentProcess::ExitWithin(base::Duration within) {
  if (done_.wait_for(within) != std::future_status::ready) return -2;
  // get() empties the future, so don't call this again once it has returned an exit code.
  base::RunResult result = done_.get();
  return result.exit.code;
}

double AgentProcess::CpuMillis() {
  double ns = 0;
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator(fmt::format("/proc/{}/task", Pid()), ec)) {
    auto stat = base::ReadFile(task.path().string() + "/schedstat");
    if (!stat) continue;
    std::vector<std::string> fields = base::Fields(*stat);
    if (!fields.empty()) ns += std::stod(fields[0]);
  }
  return ns / 1e6;
}

size_t CountInLog(std::string_view log, std::string_view text) {
  size_t n = 0;
  // Advancing by one counts overlapping matches: "aa" occurs twice in "aaa".
  for (size_t at = log.find(text); at != std::string_view::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

bool WaitForLog(const std::string& log_path, std::string_view text, base::Duration within,
                size_t times) {
  auto count = [&](std::string_view what) {
    return CountInLog(base::ReadFile(log_path).value_or(""), what);
  };
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    if (count(text) >= times) return true;
    if (count("host agent: ") > 0) return false;  // the run failed
    std::this_thread::sleep_for(200ms);
  }
  // One last look catches text that arrived during the final sleep.
  return count(text) >= times;
}

}  // namespace pelmor::testing
