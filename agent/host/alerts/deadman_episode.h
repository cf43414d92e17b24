// A past outage of the host agent as the guest's deadman lived it: collected after the channel
// is back and told to the household once.
#pragma once

#include "agent/guestagent/client/client.h"
#include "agent/host/core/config.h"
#include "base/context.h"
#include "base/log.h"
#include "base/time.h"
#include "base/tz/location.h"
#include "shared/notify/alert.h"

namespace pelmor::host {

// The observe loop's passes (counted from 0 after every connection) that collect an episode:
// about 0, 30 and 60 s in at the default tick.
bool collectsDeadmanEpisode(int64_t pass);

// Asks the guest (when it serves deadman.episode) for a finished episode and raises
// hostUnreachableAlert for it.
void collectDeadmanEpisode(const Config& cfg, const base::Context& ctx, guestagent::Client& client,
                           notify::Notifier* n, const base::Logf& logf,
                           const tz::Location& zone = tz::LoadLocal().value_or(tz::UTC()));

// The "host-unreachable" event for an outage from `since` to `until` during which the guest
// restarted itself `reboots` times; times are written in `zone`.
notify::Alert hostUnreachableAlert(std::string_view node, base::Time since, base::Time until,
                                   int64_t reboots, const tz::Location& zone);

}  // namespace pelmor::host
