// The self-test a staged server runs before it replaces the one in service: that it starts and can
// take a port on loopback.
#pragma once

#include <string_view>

#include "base/log.h"

namespace pelmor::base {

// Prints "<who>: test launch ok" and returns 0 when a loopback port can be taken; else logs
// "<who>: test launch: <why>" and returns 1 (the program's exit status).
int TestLaunchListening(std::string_view who, const Logf& log);

}  // namespace pelmor::base
