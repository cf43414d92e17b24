// A finished episode of an unreachable host, as the guest's deadman stores it and hands it to the
// host: a record both ends share.
#pragma once

#include <cstdint>

#include "base/json.h"
#include "base/time.h"

namespace pelmor::deadman {

struct LastEpisode {
  base::OffsetTime since;  // the host unreachable from
  base::OffsetTime until;  // and to
  int64_t reboots = 0;     // the guest's own restarts meanwhile
};
PELMOR_JSON_FIELDS(LastEpisode, (since, "since"), (until, "until"), (reboots, "reboots"));

}  // namespace pelmor::deadman
