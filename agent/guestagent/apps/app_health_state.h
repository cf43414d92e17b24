// An app's health as the host asks for it: its health endpoint from the routes table, its
// adapter's own word where it has one, else a probe of that endpoint.
#pragma once

#include <string>
#include <string_view>

#include "agent/guestagent/core/executor.h"
#include "base/context.h"
#include "base/error.h"

namespace pelmor::guestagent::internal {

// The URL of the app's health endpoint on its address.
base::Result<std::string> appHealthURL(Executor& executor, std::string_view app);
// "healthy" or "unhealthy", or the adapter's word; everything within 3 s.
base::Result<std::string> appHealth(const base::Context& ctx, Executor& executor,
                                    std::string_view app);

}  // namespace pelmor::guestagent::internal
