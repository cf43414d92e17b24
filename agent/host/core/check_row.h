// One judged row: what the doctor (and the address checks) answer. The report card's own row, so
// the household reads the card and the doctor in one shape, keys and words.
#pragma once

#include "agent/reportcard/check.h"

namespace pelmor::host {

inline constexpr const char* kCheckPass = reportcard::kPass;
inline constexpr const char* kCheckWarn = reportcard::kWarn;
inline constexpr const char* kCheckRefuse = reportcard::kRefuse;

using Check = reportcard::Check;

}  // namespace pelmor::host
