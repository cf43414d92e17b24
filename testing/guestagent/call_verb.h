// One request served by the guest's dispatch over an executor, read back as the host sees it.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "agent/guestagent/core/executor.h"

namespace pelmor::testing {

// The response's error text, or its payload ("" for a success without one).
struct VerbAnswer {
  std::string error;
  std::string payload;

  friend bool operator==(const VerbAnswer&, const VerbAnswer&) = default;
  friend std::ostream& operator<<(std::ostream& out, const VerbAnswer& answer) {
    return out << "{error: \"" << answer.error << "\", payload: " << answer.payload << "}";
  }
};

VerbAnswer CallVerb(guestagent::Executor& executor, std::string_view verb,
                    std::string payload = "");

}  // namespace pelmor::testing
