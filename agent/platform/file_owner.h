// The numeric owner of a file, where the platform reports one.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace pelmor::platform {

// Windows reports no numeric owner and answers this.
inline constexpr base::Sentinel kErrOwnerUnsupported{"unsupported"};

// The owner's user id, following no final link.
base::Result<uint32_t> FileOwner(const std::string& path);

}  // namespace pelmor::platform
