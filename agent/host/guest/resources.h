// The guest's resource reading as the observe loop takes it, and its summary in the status line.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "agent/host/core/acts.h"
#include "agent/host/core/config.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "shared/telemetry/node_resources.h"

namespace pelmor::host {

// Readings every minute unless a telemetry file wants every tick.
inline constexpr base::Duration kResourcesEvery = std::chrono::seconds(60);

// What the reading asks the guest; the control-channel client offers it beside GuestReader.
class ResourcesReader {
 public:
  virtual ~ResourcesReader() = default;
  // Readings of the named apps (app name to serving unit); `soak` asks for the costly figures.
  virtual base::Status Resources(const base::Context& ctx,
                                 const std::map<std::string, std::string>& apps,
                                 std::string_view data_dir, bool soak,
                                 telemetry::NodeResources& out) = 0;
};

// The guest's reading (5 s), or an all-zero one when it cannot be had (also when `guest` offers
// no readings). The agent's own figures are always zero: the host measures none of its own.
telemetry::NodeResources resources(const Config& cfg, const base::Context& ctx, GuestReader* guest);

// The reading's part of the status line, starting with its own space; "" without a reading.
std::string resourceLog(const telemetry::NodeResources* res);

}  // namespace pelmor::host
