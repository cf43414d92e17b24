// Byte counts as the household reads them in messages.
#pragma once

#include <cstdint>
#include <string>

namespace pelmor::host {

// 10^9 bytes or more as "%.2f GB", under 10^6 as "%d bytes", otherwise "%.0f MB".
std::string formatSize(int64_t bytes);

}  // namespace pelmor::host
