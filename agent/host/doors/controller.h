// The controller as Run holds it: the client (only for an https base) and this node's assignment.
#pragma once

#include <memory>
#include <string>

#include "agent/cloud/controller.h"
#include "agent/host/core/config.h"
#include "base/context.h"
#include "base/log.h"
#include "shared/api/assignment.h"

namespace pelmor::host {

// The controller client of CONTROLLER_URL, or none: without a URL, and for a base that is not
// https (but for loopback http), which is logged as running without a controller. Whoever
// answers the client sends this machine directives, so plain http is never trusted.
std::unique_ptr<cloud::HTTP> newController(const Config& cfg, const base::Logf& logf);

// What this node registers as: its name, its configured role and the host's time zone.
api::NodeInfo nodeInfo(const Config& cfg, const std::string& localtime = "/etc/localtime");

// The tenant this node starts with (cloud::Resolve over the assignment cache).
std::string resolveTenant(const Config& cfg, const base::Context& ctx, cloud::CloudClient* client,
                          const base::Logf& logf);

}  // namespace pelmor::host
