// One directive of the household's, with its whole outcome kept for the handler's log line.
#pragma once

#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "dashboard/app.h"
#include "dashboard/directives.h"
#include "shared/api/directive.h"

namespace pelmor::dashboard {

struct Asked {
  api::DirectiveOutcome outcome;  // empty when the directive got no answer
  std::optional<base::Error> error;

  bool Done() const { return !error && outcome.state == api::kStateDone; }
  // "outcome={ID:… State:… Detail:…} err=<nil>", as the log lines read.
  std::string Words() const;
  // The household's sentence when it was not done: the error's text, else the host's detail.
  std::string Why() const;
};

// Submits `kind` with `payload` under `ctx` bounded by `wait` (the kind's own when unset).
Asked Ask(const base::Context& ctx, App& app, const DirectiveKind& kind, std::string payload,
          std::optional<base::Duration> wait = std::nullopt);

}  // namespace pelmor::dashboard
