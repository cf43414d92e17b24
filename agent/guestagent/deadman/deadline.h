// The deadman's deadline: a fixed base plus a per-node, per-attempt share of a jitter window, so
// that nodes silenced together do not reboot together.
#pragma once

#include <string_view>

#include "base/time.h"

namespace pelmor::deadman {

// `base` plus (64-bit FNV-1a of `key`) modulo `window`; `base` alone when the window is below a
// nanosecond. The key is "<node>:<attempt>".
base::Duration EffectiveDeadman(base::Duration base, base::Duration window, std::string_view key);

}  // namespace pelmor::deadman
