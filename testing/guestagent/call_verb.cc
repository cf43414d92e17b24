/*
 * Runs one verb through the dispatcher in-process, without a socket or frames, and flattens its
 * outcome into two strings.
 */
#include "testing/guestagent/call_verb.h"

#include <utility>

#include "agent/guestagent/verbs.h"

namespace pelmor::testing {

VerbAnswer CallVerb(guestagent::Executor& executor, std::string_view verb, std::string payload) {
  base::Context ctx = base::Context::Background();
  guestagent::RunCheckedFunc run_checked = guestagent::MakeRunChecked(ctx, executor);
  base::RawJson raw{std::move(payload)};
  guestfirmware::Outcome outcome =
      guestagent::Dispatch(guestagent::VerbCall{ctx, executor, run_checked, raw}, verb);
  // An error wins over a result, and an outcome with neither leaves both strings empty.
  if (outcome.error) return {outcome.error->message(), ""};
  if (outcome.result) return {"", outcome.result->value_or("<unencodable>")};
  return {};
}

}  // namespace pelmor::testing
