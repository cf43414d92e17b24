// File operations confined to a folder: the path is resolved by the kernel without leaving the
// folder and without following a link on the way (openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS), so that root never reaches through links an app planted in its data.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace pelmor::guestagent::internal {

// unlinkat of the last element in the folder reached through the rest; ENOENT is success.
base::Status removeBeneath(const std::string& root, const std::string& relative);
// The whole regular file; anything else (a FIFO, a device) is refused without blocking, and an
// over-long one (more than max_bytes) with EFBIG.
inline constexpr size_t kReadBeneathMax = 1 << 20;
base::Result<std::string> readBeneath(const std::string& root, const std::string& relative,
                                      size_t max_bytes = kReadBeneathMax);

}  // namespace pelmor::guestagent::internal
