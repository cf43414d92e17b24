/*
 * Send folds the ways a directive can end into one Result: Submit's own error, a state other than
 * done, or the detail of a done outcome. A caller that needs the guest's records to show the
 * change then runs AwaitView, which polls a predicate. OutcomeWords formats either ending for a
 * log line. None of them keeps state between calls.
 */
#include "dashboard/directives.h"

#include <fmt/format.h>

#include <utility>

namespace pelmor::dashboard {
namespace {

constexpr base::Duration kViewPoll = std::chrono::milliseconds(200);

}  // namespace

base::Result<std::string> Send(const base::Context& ctx, AdminPort& port, const DirectiveKind& kind,
                               std::string payload, std::optional<base::Duration> wait) {
  auto [bounded, cancel] = base::WithTimeout(ctx, wait.value_or(kind.wait));
  base::Result<api::DirectiveOutcome> outcome =
      port.Submit(bounded, api::Directive{{}, std::string(kind.kind), std::move(payload)});
  cancel();
  if (!outcome) return base::Fail(outcome.error());
  if (outcome->state != api::kStateDone) {
    return base::Fail(base::Error(outcome->detail.empty() ? outcome->state : outcome->detail));
  }
  return std::move(outcome->detail);
}

std::string OutcomeWords(const base::Result<api::DirectiveOutcome>& outcome) {
  // An error has no outcome to print, so a default one stands in and its fields come out empty.
  const api::DirectiveOutcome o = outcome.value_or(api::DirectiveOutcome{});
  return fmt::format("outcome={{ID:{} State:{} Detail:{}}} err={}", o.id, o.state, o.detail,
                     outcome ? "<nil>" : outcome.error().message());
}

void AwaitView(const base::Context& ctx, base::Duration view_wait,
               const std::function<bool()>& holds) {
  const base::SteadyTime deadline = std::chrono::steady_clock::now() + view_wait;
  while (!holds()) {
    const base::SteadyTime now = std::chrono::steady_clock::now();
    if (now >= deadline) return;
    // The last sleep is cut to the time left: 500 ms gives 200, 200 and about 100, then one more
    // look at the deadline.
    if (!ctx.WaitFor(std::min<base::Duration>(kViewPoll, deadline - now))) return;
  }
}

}  // namespace pelmor::dashboard
