// The service manager's handles, shared by the Windows halves of the service control and the
// service registry (Windows only).
#pragma once

#include <utility>

#include "base/error.h"
#include "base/win32.h"

namespace pelmor::platform::internal {

// An owned handle of the service manager or of a service.
class scHandle {
 public:
  explicit scHandle(SC_HANDLE handle = nullptr) : handle_(handle) {}
  scHandle(scHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  scHandle& operator=(scHandle&& other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
  }
  ~scHandle() {
    if (handle_ != nullptr) ::CloseServiceHandle(handle_);
  }
  SC_HANDLE get() const { return handle_; }

 private:
  SC_HANDLE handle_;
};

// serviceManagerError of the calling thread's last error.
base::Error lastServiceError();

// The manager of the active services with `access`; "the service manager: %w" when it cannot be
// opened.
base::Result<scHandle> openManager(DWORD access);

}  // namespace pelmor::platform::internal
