// What the guest's probe reports of each call it makes through the dashboard's admin-port client:
// one JSON line when the call starts and one when it ends.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"
#include "shared/api/directive.h"

namespace pelmor::testing {

struct ProbeLine {
  std::string label;
  std::string event;  // "started", "answered" (an outcome, whatever its state) or "failed"
  int64_t ms = 0;     // since the call started
  api::DirectiveOutcome outcome;
  std::string error;
};
PELMOR_JSON_FIELDS(ProbeLine, (label, "label"), (event, "event"), (ms, "ms"), (outcome, "outcome"),
                   (error, "error", kOmitEmpty));

}  // namespace pelmor::testing
