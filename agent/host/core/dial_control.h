// Dialling a Unix socket that QEMU opens: the guest's control channel and the admin port.
#pragma once

#include <string>

#include "base/clock.h"
#include "base/connection.h"
#include "base/context.h"
#include "base/error.h"

namespace pelmor::host {

// Dials `path` until it answers: waits of 200 ms, doubling while below 2 s (0.2, 0.4, 0.8, 1.6,
// 3.2 s, then 3.2 s on). Fails only with the context's error.
base::Result<base::Connection> dialControl(const base::Context& ctx, const std::string& path,
                                           base::Clock& clock = base::RealClock());

}  // namespace pelmor::host
