// Reading a whole file into memory.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace pelmor::base {

// Wrapped by ReadFile's error when the file holds more than the limit.
inline constexpr Sentinel kErrFileTooLarge{"file too large"};

// What ReadFile reads at most unless told otherwise: far above any record or text file of the
// system, far below what would exhaust memory when a path names a device or an endless pipe.
inline constexpr size_t kReadFileLimit = 64 << 20;

// The file's whole content, as Go's os.ReadFile. Errors read "open PATH: ..." or "read PATH:
// ...". A file longer than `limit` bytes is refused with "read PATH: file too large (more than
// LIMIT bytes)", wrapping kErrFileTooLarge; reading stops there. A caller that reads larger
// files (programs, images) says so with a larger limit.
Result<std::string> ReadFile(const std::string& path, size_t limit = kReadFileLimit);

namespace internal {
// "read PATH: file too large (more than LIMIT bytes)", wrapping kErrFileTooLarge.
Error FileTooLargeError(const std::string& path, size_t limit);
}  // namespace internal

}  // namespace pelmor::base
