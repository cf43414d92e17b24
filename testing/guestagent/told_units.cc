/*
 * Answers systemctl, and podman when told to, from fields the test sets, and hands other commands
 * to the real OsExecutor. Stops and starts are logged with their time and update the active set
 * that later is-active calls consult.
 */
#include "testing/guestagent/told_units.h"

#include <cerrno>

namespace pelmor::testing {

std::vector<ToldUnits::UnitCall> ToldUnits::UnitCalls() const {
  std::lock_guard lock(mutex_);
  return unit_calls_;
}

std::vector<std::string> ToldUnits::UnitCallTexts() const {
  std::vector<std::string> texts;
  // UnitCalls takes the lock and returns a copy; locking here as well would deadlock.
  for (const UnitCall& call : UnitCalls()) texts.push_back(call.call);
  return texts;
}

base::RunResult ToldUnits::Run(const base::Context& ctx, const std::string& program,
                               const std::vector<std::string>& args) {
  base::RunResult answer;
  if (program == "podman" && podman_output) {
    answer.output = *podman_output;
    return answer;
  }
  if (program != "systemctl" || args.empty()) return OsExecutor::Run(ctx, program, args);
  // The unit is the last argument, so options between verb and unit are ignored.
  const std::string& unit = args.back();
  std::lock_guard lock(mutex_);
  if (args.front() == "is-active") {
    if (!active.contains(unit)) answer.status = base::Fail(base::Error("exit status 3"));
    return answer;
  }
  // Logged before the outcome is decided, so a failing stop appears too, while its unit stays
  // active.
  unit_calls_.push_back({args.front() + " " + unit, std::chrono::steady_clock::now()});
  if (args.front() == "stop" && unit == failing_stop) {
    answer.output = "Job failed.\n";
    answer.status = base::Fail(base::Error("exit status 1"));
  } else if (args.front() == "stop") {
    active.erase(unit);
  } else {
    active.insert(unit);
  }
  return answer;
}

base::Status ToldUnits::Exchange(const std::string& a, const std::string& b) {
  if (fail_exchange) return base::Fail(base::Error::FromErrno(EXDEV, "exchange " + a, b));
  return OsExecutor::Exchange(a, b);
}

}  // namespace pelmor::testing
