// Reading a whole file into memory.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace pelmor::base {

// Wrapped by ReadFile's error when the file holds more than the limit.
inline constexpr Sentinel kErrFileTooLarge{"file too large"};

// The file's whole content, as Go's os.ReadFile. Errors read "open PATH: ..." or "read PATH:
// ...". With a `limit`, a file longer than that many bytes is refused with kErrFileTooLarge
// (and reading stops there, so a device or an endless pipe cannot exhaust memory).
Result<std::string> ReadFile(const std::string& path, size_t limit = 0);

}  // namespace pelmor::base
