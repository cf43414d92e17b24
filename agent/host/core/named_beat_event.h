// The beat's event on Windows, by name: the agent's is kBeatEventName; tests name their own, so
// that they never meet an agent's.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "agent/host/core/beat_event.h"
#include "base/error.h"

namespace pelmor::host {

inline constexpr std::string_view kBeatEventName = "Global\\pelmor-agent-beat";
// The event's access: protected, full access for SYSTEM and for Administrators only.
inline constexpr std::string_view kBeatEventSddl = "D:P(A;;GA;;;SY)(A;;GA;;;BA)";

// Creates the auto-reset event `name` (not set, kBeatEventSddl) or opens the one that exists.
base::Result<std::unique_ptr<BeatEvent>> OpenNamedBeatEvent(const std::string& name);

}  // namespace pelmor::host
