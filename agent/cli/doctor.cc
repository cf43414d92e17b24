/*
 * Builds the doctor report from two sources and turns it into an exit code. The checks made in
 * this process come first, then the agent is asked for its own through a directive, and
 * agentChecks turns whatever comes back, an error included, into rows of the same kind. A silent
 * agent is thus one more FAIL row and does not cost the reader the local findings. The exit code
 * is 2 for a wrong command line, 1 when a row is refused and 0 otherwise.
 */
#include "agent/cli/doctor.h"

#include <fmt/format.h>

#include "agent/cli/options.h"
#include "agent/cli/state.h"
#include "agent/cli/submit.h"
#include "agent/cli/verbs.h"
#include "agent/cli/version_lines.h"
#include "agent/reportcard/live.h"
#include "base/clock.h"
#include "base/hostname.h"
#include "base/json.h"
#include "base/rfc3339.h"

namespace pelmor::cli {
namespace {

// A status outside these three gets an empty label, printed as four blanks between the brackets,
// and printDoctor does not count it as a problem.
std::string_view label(std::string_view status) {
  if (status == reportcard::kPass) return "OK";
  if (status == reportcard::kWarn) return "WARN";
  if (status == reportcard::kRefuse) return "FAIL";
  return "";
}

std::string hostName() { return base::Hostname().value_or(""); }

}  // namespace

// Without a service control, or when opening or querying the service fails, the answer is
// "unknown" and not an error: the word just fills in a detail of the agent's row.
std::string agentUnitState(platform::ServiceControl* services) {
  if (services == nullptr) return "unknown";
  auto service = services->Open("pelmor-agent", platform::ServiceAccess::kQuery);
  if (!service) return "unknown";
  base::Result<platform::ServiceStatus> status = (*service)->Query();
  if (!status) return "unknown";
  switch (status->state) {
    case platform::ServiceStatus::kRunning:
      return "active";
    case platform::ServiceStatus::kStartPending:
      return "activating";
    case platform::ServiceStatus::kStopPending:
      return "deactivating";
    case platform::ServiceStatus::kStopped:
      // A stopped service reads as "inactive" or "failed" depending on what the rest of its status
      // says.
      return platform::internal::stoppedStatus(*status) ? "inactive" : "failed";
    default:
      return "unknown";
  }
}

// Yields at least one row, named "agent". `unit_state` is used just when no answer came.
std::vector<reportcard::Check> agentChecks(const base::Result<api::DirectiveOutcome>& outcome,
                                           const std::string& unit_state) {
  if (!outcome) {
    return {{.name = "agent",
             .status = reportcard::kRefuse,
             .detail = fmt::format("the agent did not answer (pelmor-agent is {}): {}", unit_state,
                                   outcome.error()),
             .fix = "`pelmor logs` shows why; `pelmor stop`, then `pelmor start` if it is stuck"}};
  }
  if (outcome->state == api::kStateDone) {
    // A finished directive whose detail does not decode falls through to the last return, so a
    // detail such as `ok` is reported as an answer without a diagnosis.
    if (auto rows = base::DecodeJson<std::vector<reportcard::Check>>(outcome->detail)) {
      std::vector<reportcard::Check> all = {{.name = "agent",
                                             .status = reportcard::kPass,
                                             .detail = "pelmor-agent is running and answered"}};
      all.insert(all.end(), rows->begin(), rows->end());
      return all;
    }
  }
  return {{.name = "agent",
           .status = reportcard::kRefuse,
           .detail = fmt::format("the agent answered without a diagnosis ({}): {}", outcome->state,
                                 outcome->detail),
           .fix = "run `pelmor update`: this agent may predate the check"}};
}

// Only refused rows count: one WARN and two FAIL rows print "2 problem(s)" and return 1, while a
// WARN alone returns 0.
int printDoctor(std::ostream& out, const std::vector<reportcard::Check>& rows) {
  int problems = 0;
  for (const reportcard::Check& row : rows) {
    out << fmt::format("[{:<4}] {:<11} {}\n", label(row.status), row.name, row.detail);
    if (!row.fix.empty()) out << fmt::format("              -> {}\n", row.fix);
    if (row.status == reportcard::kRefuse) ++problems;
  }
  if (problems == 0) {
    out << "\nresult: nothing wrong found.\n";
    return 0;
  }
  out << fmt::format("\nresult: {} problem(s) -- the FAIL lines above, with what to do.\n",
                     problems);
  return 1;
}

int runDoctor(const base::Context& ctx, const Words& words, std::ostream& out, std::ostream& err) {
  std::string sock;
  Options options("pelmor doctor", err);
  options.Sock(&sock);
  if (!options.Parse(words)) return 2;
  if (!options.Args().empty()) {
    err << "pelmor doctor: takes no arguments\n";
    return 2;
  }
  std::vector<reportcard::Check> rows;
  // Without a reader or texts the local checks are left out and the report holds the agent's rows
  // alone.
  if (state().reader != nullptr && state().texts != nullptr) {
    rows = reportcard::AssessLive(reportcard::GatherLive(ctx, *state().reader), *state().texts);
  }
  // The time limit covers the question to the agent and not the local checks above, which run
  // under the caller's context.
  base::Result<api::DirectiveOutcome> outcome = [&] {
    auto [ask_ctx, cancel] = base::WithTimeout(ctx, kDoctorWait);
    base::Result<api::DirectiveOutcome> answer = submit(ask_ctx, sock, "doctor");
    cancel();
    return answer;
  }();
#ifdef _WIN32
  // The agent's row names a unit manager's state, which Windows has none of: it reads "unknown"
  // there, and the service manager's own view is what `pelmor stop` and `start` act on.
  platform::ServiceControl* const units = nullptr;
#else
  platform::ServiceControl* const units = state().services;
#endif
  // The unit's state is looked up even when the agent has answered.
  for (reportcard::Check& row : agentChecks(outcome, agentUnitState(units))) {
    rows.push_back(std::move(row));
  }
  // The header is printed after the agent's answer or the timeout, so nothing appears while the
  // command waits.
  out << fmt::format("pelmor doctor -- {} -- {}\n", hostName(),
                     base::FormatRFC3339(base::RealClock().Now()));
  out << versionLines(state().guest_release_record) << "\n";
  return printDoctor(out, rows);
}

}  // namespace pelmor::cli
