// What the dashboard remembers of an app's install while the host carries it out: in memory
// only, so a restart forgets it while the host goes on.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/time.h"

namespace pelmor::dashboard {

struct Install {
  base::Time started = base::kZeroTime;
  bool update = false;
  bool done = false;  // the directive has ended, well or not
  bool failed = false;
  std::string detail;  // the failure's sentence
  // For several apps installed at once, the whole set in its order.
  std::optional<std::vector<std::string>> set;
};

}  // namespace pelmor::dashboard
