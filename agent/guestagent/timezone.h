// The household's time zone applied to the guest's clock settings.
#pragma once

#include <string_view>

#include "agent/guestagent/core/executor.h"
#include "base/error.h"

namespace pelmor::guestagent::internal {

// Points /etc/localtime at /etc/zoneinfo/<zone> through a staging link renamed over it in one
// step, so that no reader finds it missing. Refuses names that are not zone names and zones the
// image's database lacks.
base::Status SetTimezone(Executor& executor, const RunCheckedFunc& run_checked,
                         std::string_view zone);

}  // namespace pelmor::guestagent::internal
