// The broker's preparation before every converge: its configuration, its password file and access
// list (readable only by the broker's own user, 1883, which its image drops to before reading
// them), and the devices' credential for the dashboard to show.
#pragma once

#include "agent/apps/apps.h"
#include "agent/apps/executor.h"
#include "base/context.h"
#include "base/error.h"
#include "shared/manifest/manifest.h"

namespace pelmor::mosquitto {

// The broker's own user and group in its image.
inline constexpr char kBrokerOwner[] = "1883:1883";

// Nothing for any app but "mosquitto"; the first failing step ends it, and what earlier steps
// installed stays.
base::Status Prepare(const base::Context& ctx, apps::Executor& executor,
                     const manifest::Manifest& m, const apps::AdapterFolders& folders = {});

}  // namespace pelmor::mosquitto
