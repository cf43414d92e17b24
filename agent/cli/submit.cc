/*
 * Carries one directive to the agent and turns what comes back into text and an exit code.
 * `submit` rewords the error for an agent that cannot be reached, and `runDirective` is the verb
 * that exposes it with any kind and payload.
 */
#include "agent/cli/submit.h"

#include <fmt/format.h>

#include "agent/cli/options.h"
#include "agent/cli/state.h"
#include "shared/api/submit.h"

namespace pelmor::cli {

std::string sockDefault() { return envOr("ADMIN_SOCK", state().admin_sock); }

base::Result<api::DirectiveOutcome> submit(const base::Context& ctx, const std::string& sock,
                                           std::string_view kind, std::string_view payload) {
  base::Result<api::DirectiveOutcome> outcome = api::Submit(
      ctx, sock,
      api::Directive{.id = "", .kind = std::string(kind), .payload = std::string(payload)});
  // Other errors pass through unchanged, because asking whether the agent runs would mislead once
  // it has been reached.
  if (!outcome && outcome.error().Is(api::kErrNoAgent)) {
    return base::Fail(base::Error::Wrapping(
        fmt::format("cannot reach the agent at {} (is pelmor-agent running? {}): {}", sock,
                    kAdminWords, outcome.error().message()),
        {outcome.error()}));
  }
  return outcome;
}

int runDirective(const base::Context& ctx, const std::vector<std::string>& words, std::ostream& out,
                 std::ostream& err) {
  std::string sock;
  Options options("pelmor directive", err);
  options.Sock(&sock);
  if (!options.Parse(words)) return 2;
  const std::vector<std::string>& args = options.Args();
  // A payload with spaces must arrive as one quoted word; without one, an empty payload is sent.
  if (args.empty() || args.size() > 2) {
    err << "pelmor directive: want <kind> [payload]\n";
    return 2;
  }
  base::Result<api::DirectiveOutcome> outcome =
      submit(ctx, sock, args[0], args.size() == 2 ? args[1] : std::string());
  if (!outcome) {
    err << fmt::format("pelmor: {}\n", outcome.error());
    return 1;
  }
  if (outcome->detail.empty()) {
    out << outcome->state << "\n";
  } else {
    out << fmt::format("{}: {}\n", outcome->state, outcome->detail);
  }
  // The outcome goes to the output whatever its state, so "rolled-back" is printed there and still
  // exits with 1.
  return outcome->state == api::kStateDone ? 0 : 1;
}

}  // namespace pelmor::cli
