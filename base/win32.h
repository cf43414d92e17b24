// Helpers of the Win32 leaves (*_windows.cc): strings are UTF-8 inside the program and UTF-16
// only at the Win32 call, and Win32's error codes become the errno values whose texts the Linux
// half prints, so that a message reads the same on both systems.
#pragma once

// winsock2.h comes before windows.h, which could bring the old winsock.h.
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

// windows.h names the file-replacing call ReplaceFile as a macro for ReplaceFileW, which would
// rename every member of that name in the code that includes this header (the executors'
// ReplaceFile); the Win32 call is spelt ReplaceFileW where it is meant.
#undef ReplaceFile

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace pelmor::base::win32 {

// UTF-8 to UTF-16 and back; invalid sequences become U+FFFD.
std::wstring Wide(std::string_view utf8);
std::string Utf8(std::wstring_view wide);

// The errno value for a Win32 or Winsock error code (ERROR_FILE_NOT_FOUND: ENOENT, WSAEACCES:
// EACCES ...); EIO for a code with no counterpart.
int ErrnoOf(DWORD code);
// Error::FromErrno of ErrnoOf(code): "op path: no such file or directory".
Error ErrorOf(DWORD code, std::string_view op, std::string_view path = {});
// ErrorOf(GetLastError(), ...).
Error LastError(std::string_view op, std::string_view path = {});

// An owned kernel handle, closed when the owner goes.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE release() { return std::exchange(handle_, nullptr); }
  void reset(HANDLE handle = nullptr) {
    if (valid()) ::CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_ = nullptr;
};

// The attribute list of a STARTUPINFOEXW that names the only handles a child inherits
// (PROC_THREAD_ATTRIBUTE_HANDLE_LIST), so that a child never receives another child's handles.
class HandleList {
 public:
  explicit HandleList(std::vector<HANDLE> handles);
  ~HandleList();
  HandleList(const HandleList&) = delete;
  HandleList& operator=(const HandleList&) = delete;

  // Made: the list for STARTUPINFOEXW::lpAttributeList. Failed: the system's error, as it is
  // when the list could not be made, as "handle list: %w" when the handles could not be set.
  Status status() const;
  // The Win32 error of the step that failed, 0 when the list was made.
  DWORD code() const { return code_; }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
  DWORD code_ = 0;
  bool initialized_ = false;
};

// The address of `function` in the DLL `dll`, loaded from System32 only (never from the program's
// folder or the search path, where a planted DLL would run as us); null when either is missing.
FARPROC BindSystemFunction(const wchar_t* dll, const char* function);

// A function bound on first use: the program imports nothing of a DLL that a Windows edition may
// lack, so a missing one fails only the operation that needs it.
//   constexpr SystemFunction<Signature> kUcalFn(L"icu.dll", "ucal_...");
template <typename Signature>
class SystemFunction {
 public:
  SystemFunction(const wchar_t* dll, const char* function) : dll_(dll), function_(function) {}
  // The function, or null when this Windows has none.
  Signature* get() {
    std::call_once(once_, [this] {
      address_ = reinterpret_cast<Signature*>(
          reinterpret_cast<void (*)()>(BindSystemFunction(dll_, function_)));
    });
    return address_;
  }

 private:
  const wchar_t* dll_;
  const char* function_;
  std::once_flag once_;
  Signature* address_ = nullptr;
};

}  // namespace pelmor::base::win32
