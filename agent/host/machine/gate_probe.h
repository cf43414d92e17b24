// The host's reader of the deadman's reboot gate in the guest, asked before a restart of an
// unanswering guest: only a fresh "not allowed" holds the restart back.
#pragma once

#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/log.h"
#include "base/time.h"

namespace pelmor::host {

// All false: no usable answer.
struct GateVerdict {
  bool reached = false;  // a gate line was read and parsed
  bool fresh = false;    // it states a decision no older than 300 s
  bool allowed = false;  // the last stated decision allows a reboot
  friend bool operator==(const GateVerdict&, const GateVerdict&) = default;
};

namespace internal {

inline constexpr base::Duration kGateBudget = std::chrono::seconds(5);
inline constexpr int64_t kGateFreshSeconds = 300;

// One TCP read of the gate at `address` ("ip:port"), from `local_address` when it is an IP. Never
// fails: every problem is logged with "-- proceeding without it" and gives the zero verdict.
GateVerdict readGate(const base::Context& ctx, std::string_view address,
                     std::string_view local_address, const base::Logf& log);

// The verdict of a gate line, or nothing when the line is not a gate reply.
std::optional<GateVerdict> parseGate(std::string_view line);

}  // namespace internal
}  // namespace pelmor::host
