// One judged row: what the doctor (and the address checks) answer. The same shape, keys and
// words as the report card's rows, which the household reads side by side.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"

namespace pelmor::host {

inline constexpr char kCheckPass[] = "pass";
inline constexpr char kCheckWarn[] = "warn";
inline constexpr char kCheckRefuse[] = "refuse";

struct Check {
  std::string name = {};
  std::string status = {};  // kCheckPass, kCheckWarn or kCheckRefuse
  std::string detail = {};
  std::string fix = {};  // "" when there is nothing to do
  friend bool operator==(const Check&, const Check&) = default;
};
PELMOR_JSON_FIELDS(Check, (name, "Name"), (status, "Status"), (detail, "Detail"), (fix, "Fix"));

}  // namespace pelmor::host
