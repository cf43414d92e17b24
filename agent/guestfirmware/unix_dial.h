// Connecting to the control channel's Unix socket (QEMU's character device on the host).
#pragma once

#include <memory>
#include <string_view>

#include "agent/guestfirmware/fd_stream.h"
#include "base/context.h"
#include "base/error.h"

namespace pelmor::guestfirmware {

// A stream connected to the Unix socket at `path`; fails as "dial unix PATH: connect: ...".
base::Result<std::unique_ptr<FdStream>> DialUnix(const base::Context& ctx, std::string_view path);

}  // namespace pelmor::guestfirmware
