/*
 * Turns the result of a submitted directive into one printed line and an exit code.
 */
#include "agent/cli/outcome_print.h"

#include <fmt/format.h>

namespace pelmor::cli {

int reportError(const base::Error& error, std::ostream& err) {
  err << fmt::format("pelmor: {}\n", error);
  return 1;
}

int reportOutcome(const base::Result<api::DirectiveOutcome>& outcome, std::string_view done_text,
                  std::string_view failed_prefix, std::ostream& out, std::ostream& err) {
  // Must come first: after a failed submit there is no outcome whose state or detail could be
  // read.
  if (!outcome) return reportError(outcome.error(), err);
  if (outcome->state == api::kStateDone) {
    out << (done_text.empty() ? std::string_view(outcome->detail) : done_text) << "\n";
    return 0;
  }
  // Any state but done ends here, a rolled-back one included.
  err << failed_prefix << outcome->detail << "\n";
  return 1;
}

}  // namespace pelmor::cli
