// The built icon program as a test's child: its own runtime folder (where its control socket and
// lock file go), the agent's data folder, and a link opener of the test's.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/process.h"
#include "base/task_group.h"

namespace pelmor::testing {

struct TrayPlace {
  std::string runtime;  // XDG_RUNTIME_DIR
  std::string data;     // PELMOR_DATA_DIR
  // ADMIN_SOCK; empty leaves the data folder's own.
  std::string admin_sock;
  // PELMOR_TRAY_OPENER: the program each link is given to.
  std::string opener = "/bin/true";
};

class TrayProgram {
 public:
  // A program that outlives `bound` is ended.
  TrayProgram(TrayPlace place, std::string program,
              base::Duration bound = std::chrono::seconds(60));
  ~TrayProgram();
  TrayProgram(const TrayProgram&) = delete;
  TrayProgram& operator=(const TrayProgram&) = delete;

  base::RunOptions options() const;
  // Runs the program to its end.
  base::RunResult Once(std::vector<std::string> args) const;
  // Starts it in the background; its control socket comes a moment later.
  void Start(std::vector<std::string> args);
  // Waits for the program started in the background to end.
  base::RunResult Wait();

 private:
  const TrayPlace place_;
  const std::string program_;
  std::pair<base::Context, base::CancelFunc> stop_;
  base::RunResult result_;
  base::TaskGroup tasks_;  // last: joined first
};

}  // namespace pelmor::testing
