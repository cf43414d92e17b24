// The one way a verb talks to the running agent: one directive over the admin socket, one
// outcome back.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "shared/api/directive.h"

namespace pelmor::cli {

// ADMIN_SOCK, or the data folder's run/admin.sock when that is unset or empty.
std::string sockDefault();

// Sends {"", kind, payload} and returns the outcome whatever its state. An agent that cannot be
// reached comes back as one error that names the socket and asks whether the agent runs and
// whether the terminal may use it; it still wraps api::kErrNoAgent.
base::Result<api::DirectiveOutcome> submit(const base::Context& ctx, const std::string& sock,
                                           std::string_view kind, std::string_view payload = {});

// The raw verb `directive`.
int runDirective(const base::Context& ctx, const std::vector<std::string>& words, std::ostream& out,
                 std::ostream& err);

}  // namespace pelmor::cli
