// The one way the dashboard reaches the host: a directive over the admin port, answered by one
// outcome. Handlers hold an AdminPort, so that they run as well against a fake one.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "shared/api/directive.h"

namespace pelmor::dashboard {

// The guest has no admin port device: this node's host does not serve one.
inline constexpr base::Sentinel kErrNoAdminPort{"this node's host offers no admin port"};
// The stream a directive was written on ended before its outcome came.
inline constexpr base::Sentinel kErrAdminPortClosed{
    "the admin port closed before the host answered"};

class AdminPort {
 public:
  virtual ~AdminPort() = default;

  // Sends `d` (with a fresh id when it has none) and waits for its outcome, whatever its state,
  // until the port closes or `ctx` ends; the caller's context is the only bound on the wait.
  // When `ctx` ends after the write the host still carries the directive out. Thread-safe.
  virtual base::Result<api::DirectiveOutcome> Submit(const base::Context& ctx,
                                                     api::Directive d) = 0;
};

}  // namespace pelmor::dashboard
