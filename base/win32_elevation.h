// Whether this process runs elevated (the Windows build only).
#pragma once

namespace pelmor::base::win32 {

// The process token's elevation: an administrator's unelevated process is not elevated; false
// when the token cannot be read.
bool ProcessElevated();

}  // namespace pelmor::base::win32
