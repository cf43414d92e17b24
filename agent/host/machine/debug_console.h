// The debug console switch: the guest's second serial console becomes a listening socket beside
// the QMP socket for the operator's repair shell, and goes back to nothing.
#pragma once

#include <string>

#include "agent/host/core/config.h"
#include "base/context.h"
#include "base/log.h"
#include "shared/api/directive.h"

namespace pelmor::host {

inline constexpr base::Duration kDebugConsoleTimeout = std::chrono::seconds(15);

// debug-arm and debug-disarm; the payload is not read. A done outcome carries the console
// socket's path.
api::DirectiveOutcome applyDebugConsole(const Config& cfg, const base::Context& ctx,
                                        const api::Directive& d, const base::Logf& logf);

}  // namespace pelmor::host
