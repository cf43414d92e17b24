// The shape most verbs end in: the outcome's detail on the output when it is done, else the
// verb's complaint and the detail on the error output.
#pragma once

#include <ostream>
#include <string_view>

#include "base/error.h"
#include "shared/api/directive.h"

namespace pelmor::cli {

// A submit error prints "pelmor: <error>" (1). A done outcome prints `done_text` (the detail
// when it is empty) on a line (0); any other prints `failed_prefix` and the detail on `err` (1).
int reportOutcome(const base::Result<api::DirectiveOutcome>& outcome, std::string_view done_text,
                  std::string_view failed_prefix, std::ostream& out, std::ostream& err);

// A failure before anything was sent: "pelmor: <error>", 1.
int reportError(const base::Error& error, std::ostream& err);

}  // namespace pelmor::cli
