// The recorder check's own record beside a ring member: the "hass-db" key of the member's app
// sidecar, which the ring's pruning honours by keeping the member longer.
#pragma once

#include <optional>
#include <string>

#include "agent/hass/executor.h"
#include "base/context.h"
#include "base/error.h"

namespace pelmor::hass {

inline constexpr char kRetained[] = "retained";
inline constexpr char kChecking[] = "checking";
inline constexpr char kClean[] = "clean";

// The member's state word, or nullopt when it has no record.
std::optional<std::string> Record(Executor& executor, const std::string& app_path);
// Writes the state (nullopt removes the key); other adapters' keys stay, and a sidecar left
// without keys is removed.
base::Status SetRecord(const base::Context& ctx, Executor& executor, const std::string& app_path,
                       std::optional<std::string> state);

}  // namespace pelmor::hass
