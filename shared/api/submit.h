// The client side of the admin socket: one directive out, one outcome back.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "shared/api/directive.h"

namespace pelmor::api {

inline constexpr base::Sentinel kErrNoAgent{"nothing answers on the admin socket"};
inline constexpr base::Sentinel kErrNoOutcome{
    "the agent closed the connection without reporting an outcome"};

// Sends `d` to the agent listening at `socket_path` and returns its outcome, whatever its
// state. A failed connect wraps kErrNoAgent and the system's error, so a caller can tell both
// "nobody listens" and a permission error (IsPermission). The context's deadline bounds the
// whole exchange.
base::Result<DirectiveOutcome> Submit(const base::Context& ctx, const std::string& socket_path,
                                      const Directive& d);

}  // namespace pelmor::api
