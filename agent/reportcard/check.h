// One row of a report card, and the card itself: what the install checks before it changes
// anything, and what the doctor shows about the machine now.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"

namespace pelmor::reportcard {

// A row's verdict: "pass", "warn" or "refuse".
using Status = std::string;
inline constexpr char kPass[] = "pass";
inline constexpr char kWarn[] = "warn";
inline constexpr char kRefuse[] = "refuse";

struct Check {
  std::string name = {};    // a short lower-case word such as "memory"
  Status status = {};       // kPass, kWarn or kRefuse
  std::string detail = {};  // what was found
  std::string fix = {};     // what to do; "" when there is nothing to do
  friend bool operator==(const Check&, const Check&) = default;
};
// The doctor's rows travel with the field names as keys, every key always written.
PELMOR_JSON_FIELDS(Check, (name, "Name"), (status, "Status"), (detail, "Detail"), (fix, "Fix"));

// The rows in printing order.
using Report = std::vector<Check>;

// No row refuses.
bool Admit(const Report& report);

}  // namespace pelmor::reportcard
