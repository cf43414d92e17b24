// A launch whose TAP device another guest holds cannot get its network: it is refused before QEMU
// starts, naming the node (or process) that holds it.
#pragma once

#include <optional>

#include "agent/platform/qemu_spec.h"
#include "base/error.h"

namespace pelmor::host {

// The refusal, or nullopt when every TAP the spec's QEMU opens by name is free or held by this
// node's own guest (the same control socket), which the launch waits out.
std::optional<base::Error> tapRefusal(const platform::QEMUSpec& spec);

}  // namespace pelmor::host
