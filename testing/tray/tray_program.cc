/*
 * Runs a program as a child process with an environment built from place_. Once blocks until the
 * child ends or 20 s pass, while Start hands the run to tasks_ under the stop_ context and Wait
 * joins it.
 */
#include "testing/tray/tray_program.h"

namespace pelmor::testing {

// The bound counts from construction, not from Start: with 60 s, a program started 10 s later has
// 50 s left.
TrayProgram::TrayProgram(TrayPlace place, std::string program, base::Duration bound)
    : place_(std::move(place)),
      program_(std::move(program)),
      stop_(base::WithTimeout(base::Context::Background(), bound)) {}

TrayProgram::~TrayProgram() {
  // Cancelled before the join, which could otherwise last until the bound.
  stop_.second();
  tasks_.Wait();
}

base::RunOptions TrayProgram::options() const {
  base::RunOptions options;
  options.env = {{"XDG_RUNTIME_DIR", place_.runtime},
                 {"PELMOR_DATA_DIR", place_.data},
                 {"PELMOR_TRAY_OPENER", place_.opener}};
  if (!place_.admin_sock.empty()) options.env.emplace_back("ADMIN_SOCK", place_.admin_sock);
  return options;
}

base::RunResult TrayProgram::Once(std::vector<std::string> args) const {
  args.insert(args.begin(), program_);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
  base::RunResult r = base::Run(ctx, args, options());
  cancel();
  return r;
}

void TrayProgram::Start(std::vector<std::string> args) {
  args.insert(args.begin(), program_);
  tasks_.Go([this, args] { result_ = base::Run(stop_.first, args, options()); });
}

base::RunResult TrayProgram::Wait() {
  tasks_.Wait();
  // Read only after the join, since the task writes result_ without a lock.
  return result_;
}

}  // namespace pelmor::testing
