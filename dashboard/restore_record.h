// A restore of an app in flight or just ended: an undo from its history, or a restore from a
// backup. One per app; in memory only.
#pragma once

#include <string>

#include "base/time.h"

namespace pelmor::dashboard {

struct RestoreOp {
  base::Time started = base::kZeroTime;
  std::string what;  // what is being undone, in words
  bool done = false;
  bool failed = false;
  std::string detail;
  bool backup = false;  // a restore from a backup rather than an undo
};

}  // namespace pelmor::dashboard
