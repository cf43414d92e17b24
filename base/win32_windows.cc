/*
 * Carries out the common Win32 work: text conversion, error translation, the handle list for a
 * child process, late binding of system functions, socket creation and the elevation check. Errors
 * run from LastError through ErrorOf to ErrnoOf, which picks the errno value that the message is
 * built from. LastError has to directly follow the call that failed, since a later Win32 call may
 * overwrite the thread's last error.
 */
#include <cerrno>
#include <utility>

#include "base/win32.h"
#include "base/win32_elevation.h"
#include "base/win32_sockets.h"

namespace pelmor::base::win32 {

std::wstring Wide(std::string_view utf8) {
  // The conversion call treats a length of 0 as an error, so empty text is answered here.
  if (utf8.empty()) return {};
  // The first call only counts the UTF-16 units and the second fills them in: the two bytes C3 A9
  // give n = 1. With an explicit length no terminator is counted, and a NUL inside the text is
  // converted like any other character.
  int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
  return wide;
}

std::string Utf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  // Here n counts bytes: the single unit U+20AC needs three. CP_UTF8 requires the last two
  // arguments to be null.
  int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                nullptr, nullptr);
  std::string utf8(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), n,
                        nullptr, nullptr);
  return utf8;
}

int ErrnoOf(DWORD code) {
  // Several codes share one errno value, so the mapping cannot be reversed: ERROR_BROKEN_PIPE,
  // ERROR_NO_DATA and WSAESHUTDOWN all become EPIPE.
  static constexpr std::pair<DWORD, int> kMap[] = {
      {ERROR_FILE_NOT_FOUND, ENOENT},
      {ERROR_PATH_NOT_FOUND, ENOENT},
      {ERROR_INVALID_DRIVE, ENOENT},
      {ERROR_BAD_NETPATH, ENOENT},
      {ERROR_BAD_PATHNAME, ENOENT},
      {ERROR_INVALID_NAME, ENOENT},
      {ERROR_MOD_NOT_FOUND, ENOENT},
      {ERROR_ACCESS_DENIED, EACCES},
      {ERROR_SHARING_VIOLATION, EACCES},
      {ERROR_LOCK_VIOLATION, EACCES},
      {ERROR_PRIVILEGE_NOT_HELD, EPERM},
      {ERROR_FILE_EXISTS, EEXIST},
      {ERROR_ALREADY_EXISTS, EEXIST},
      {ERROR_DIR_NOT_EMPTY, ENOTEMPTY},
      {ERROR_DIRECTORY, ENOTDIR},
      {ERROR_NOT_SAME_DEVICE, EXDEV},
      {ERROR_DISK_FULL, ENOSPC},
      {ERROR_HANDLE_DISK_FULL, ENOSPC},
      {ERROR_NOT_ENOUGH_MEMORY, ENOMEM},
      {ERROR_OUTOFMEMORY, ENOMEM},
      {ERROR_INVALID_HANDLE, EBADF},
      {ERROR_INVALID_PARAMETER, EINVAL},
      {ERROR_BROKEN_PIPE, EPIPE},
      {ERROR_NO_DATA, EPIPE},
      {ERROR_FILENAME_EXCED_RANGE, ENAMETOOLONG},
      {ERROR_TOO_MANY_OPEN_FILES, EMFILE},
      {ERROR_WRITE_PROTECT, EROFS},
      {ERROR_NOT_SUPPORTED, ENOTSUP},
      {ERROR_CALL_NOT_IMPLEMENTED, ENOSYS},
      {ERROR_BAD_EXE_FORMAT, ENOEXEC},
      {ERROR_OPERATION_ABORTED, ECANCELED},
      {ERROR_CANT_RESOLVE_FILENAME, ELOOP},
      {WSAEINTR, EINTR},
      {WSAEBADF, EBADF},
      {WSAEACCES, EACCES},
      {WSAEFAULT, EFAULT},
      {WSAEINVAL, EINVAL},
      {WSAEMFILE, EMFILE},
      {WSAEWOULDBLOCK, EAGAIN},
      {WSAEINPROGRESS, EINPROGRESS},
      {WSAEALREADY, EALREADY},
      {WSAENOTSOCK, ENOTSOCK},
      {WSAEDESTADDRREQ, EDESTADDRREQ},
      {WSAEMSGSIZE, EMSGSIZE},
      {WSAEPROTOTYPE, EPROTOTYPE},
      {WSAENOPROTOOPT, ENOPROTOOPT},
      {WSAEPROTONOSUPPORT, EPROTONOSUPPORT},
      {WSAEOPNOTSUPP, EOPNOTSUPP},
      {WSAEAFNOSUPPORT, EAFNOSUPPORT},
      {WSAEADDRINUSE, EADDRINUSE},
      {WSAEADDRNOTAVAIL, EADDRNOTAVAIL},
      {WSAENETDOWN, ENETDOWN},
      {WSAENETUNREACH, ENETUNREACH},
      {WSAENETRESET, ENETRESET},
      {WSAECONNABORTED, ECONNABORTED},
      {WSAECONNRESET, ECONNRESET},
      {WSAENOBUFS, ENOBUFS},
      {WSAEISCONN, EISCONN},
      {WSAENOTCONN, ENOTCONN},
      {WSAESHUTDOWN, EPIPE},
      {WSAETIMEDOUT, ETIMEDOUT},
      {WSAECONNREFUSED, ECONNREFUSED},
      {WSAELOOP, ELOOP},
      {WSAENAMETOOLONG, ENAMETOOLONG},
      {WSAEHOSTUNREACH, EHOSTUNREACH},
      {WSAENOTEMPTY, ENOTEMPTY},
  };
  for (const auto& [win32, errno_value] : kMap) {
    if (win32 == code) return errno_value;
  }
  return EIO;
}

Error ErrorOf(DWORD code, std::string_view op, std::string_view path) {
  return Error::FromErrno(ErrnoOf(code), op, path);
}

Error LastError(std::string_view op, std::string_view path) {
  return ErrorOf(::GetLastError(), op, path);
}

HandleList::HandleList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
  // With a null list the first call is expected to fail; it is made for the byte count it writes
  // to size.
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  // list_ points into this buffer, so storage_ must not be resized once the list is made.
  storage_.resize(size);
  list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
  if (!::InitializeProcThreadAttributeList(list_, 1, 0, &size)) {
    code_ = ::GetLastError();
    // Null keeps the destructor from deleting a list that was never initialized.
    list_ = nullptr;
    return;
  }
  initialized_ = true;
  // The attribute keeps the pointer to the handles rather than a copy, so handles_ is a member and
  // must stay unchanged while the list is in use. The size is in bytes: three handles on 64-bit
  // Windows make 24.
  if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                   handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
    // list_ stays set here because the initialized list still has to be deleted; a non-null get()
    // therefore does not prove success, which status() or code() tells.
    code_ = ::GetLastError();
  }
}

HandleList::~HandleList() {
  if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
}

Status HandleList::status() const {
  if (code_ == 0) return {};
  if (!initialized_) return Fail(ErrorOf(code_, {}));
  return Fail(Wrapf(ErrorOf(code_, {}), "handle list"));
}

FARPROC BindSystemFunction(const wchar_t* dll, const char* function) {
  HMODULE module = ::LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) return nullptr;
  // The module stays loaded for the program's life, as the bound address needs.
  return ::GetProcAddress(module, function);
}

void StartWinsock() {
  // The initializer of a local static runs once, even when several threads arrive together, and
  // the others wait until it is done.
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

SOCKET NewSocket(int family, int type, int protocol) {
  StartWinsock();
  // Inheritance is ruled out at creation, which leaves no moment in which a child started by
  // another thread could receive the socket.
  SOCKET s = ::WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return s;
  u_long non_blocking = 1;
  if (::ioctlsocket(s, FIONBIO, &non_blocking) != 0) {
    // closesocket may replace the last error, so the cause of the failure is saved and put back
    // for the caller to read.
    int err = ::WSAGetLastError();
    ::closesocket(s);
    ::WSASetLastError(err);
    return INVALID_SOCKET;
  }
  return s;
}

bool ProcessElevated() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  // Closes the token on both returns below; the raw value stays usable until then.
  UniqueHandle owned(token);
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  if (!::GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size)) {
    return false;
  }
  return elevation.TokenIsElevated != 0;
}

}  // namespace pelmor::base::win32
