// The whole card: gather, assess, add the advisories, print; whether the machine can run the
// system. The install runs it before it changes anything, and the agent's -report-card flag.
#pragma once

#include <ostream>

#include "agent/reportcard/host_reader.h"
#include "base/context.h"
#include "base/time.h"

namespace pelmor::reportcard {

// What each caller gives the card.
inline constexpr base::Duration kCardBudget = std::chrono::seconds(30);

// Admit of the printed rows. The caller bounds the gathering with ctx (kCardBudget).
bool Run(const base::Context& ctx, std::ostream& out, HostReader& reader);

}  // namespace pelmor::reportcard
