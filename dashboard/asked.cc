/*
 * Sends one directive through the app's port and folds the result into an Asked holding either the
 * host's outcome or an error, so that a missing port reaches the caller in the same form as a
 * failed submission.
 */
#include "dashboard/asked.h"

#include <fmt/format.h>

namespace pelmor::dashboard {

std::string Asked::Words() const {
  return fmt::format("outcome={{ID:{} State:{} Detail:{}}} err={}", outcome.id, outcome.state,
                     outcome.detail, error ? error->message() : "<nil>");
}

std::string Asked::Why() const { return error ? error->message() : outcome.detail; }

Asked Ask(const base::Context& ctx, App& app, const DirectiveKind& kind, std::string payload,
          std::optional<base::Duration> wait) {
  Asked asked;
  if (app.port == nullptr) {
    asked.error = base::Error(kErrNoAdminPort);
    return asked;
  }
  // An explicit wait replaces the kind's own, and may be longer than it.
  auto [bounded, cancel] = base::WithTimeout(ctx, wait.value_or(kind.wait));
  base::Result<api::DirectiveOutcome> outcome =
      app.port->Submit(bounded, api::Directive{{}, std::string(kind.kind), std::move(payload)});
  cancel();
  if (outcome) {
    asked.outcome = std::move(*outcome);
  } else {
    asked.error = outcome.error();
  }
  return asked;
}

}  // namespace pelmor::dashboard
