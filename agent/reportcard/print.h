// The card as the household reads it: one line per row, a fix line under a row that has one, and
// the verdict.
#pragma once

#include <ostream>

#include "agent/reportcard/check.h"

namespace pelmor::reportcard {

void Print(std::ostream& out, const Report& report);

}  // namespace pelmor::reportcard
