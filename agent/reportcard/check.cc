/*
 * Admits a report unless a row refuses, so warnings and an empty report both pass.
 */
#include "agent/reportcard/check.h"

#include <algorithm>

namespace pelmor::reportcard {

bool Admit(const Report& report) {
  return std::none_of(report.begin(), report.end(),
                      [](const Check& row) { return row.status == kRefuse; });
}

}  // namespace pelmor::reportcard
