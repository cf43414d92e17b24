// The reply to the host's first request, and the guest's orderly power-off.
#pragma once

#include <string>
#include <vector>

#include "agent/guestagent/client/records_hello.h"
#include "agent/guestfirmware/executor.h"
#include "base/context.h"

namespace pelmor::guestagent {

inline constexpr char kBootIDPath[] = "/proc/sys/kernel/random/boot_id";

// Never fails: a fact that cannot be read is left out.
Hello HelloReply(guestfirmware::Executor& executor, std::vector<std::string> capabilities);

// Asks systemd to power the machine off. Counts as done when the system already reports
// "stopping"; has 2 s of its own, whatever becomes of the request that asked.
base::Status PowerOff(const base::Context& ctx, guestfirmware::Executor& executor);

}  // namespace pelmor::guestagent
