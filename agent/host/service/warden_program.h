// Keeping the warden's program in step with the agent's: the warden runs a copy of the agent,
// replaced when the agent was updated and the warden was not.
#pragma once

#include <string>
#include <string_view>

#include "agent/platform/service_control.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace pelmor::host {

inline constexpr std::string_view kWardenService = "pelmor-warden";

// The two programs: the agent's, and the warden's copy (".next" and ".prev" beside it during a
// swap).
struct WardenPrograms {
  std::string agent;
  std::string warden;
};

// Makes sure the warden service runs; with `converge`, first brings its program in line with
// the agent's (a byte-for-byte copy), putting the old one back when the new one does not start.
base::Status StartWarden(const base::Context& ctx, bool converge, platform::ServiceControl& sc,
                         const WardenPrograms& programs, const base::Logf& logf);

}  // namespace pelmor::host
