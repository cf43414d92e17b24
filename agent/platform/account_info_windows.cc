/*
 * Answers from Windows itself who is installing and where their documents are. The process token
 * gives the security identifier, and the registry lookup shared with the tests does the rest, with
 * this process's environment for the remaining references.
 */
#include <vector>

#include "agent/platform/account_info.h"
#include "base/win32.h"
// After windows.h, which it needs.
#include <sddl.h>

namespace pelmor::platform {
namespace {

using base::win32::UniqueHandle;
using base::win32::Utf8;
using base::win32::Wide;

// The local system account: it installs nothing for a person.
constexpr char kLocalSystem[] = "S-1-5-18";

// `text` with its environment references expanded in this process's environment; unchanged when
// that fails.
std::string expandEnvironment(const std::string& text) {
  const std::wstring wide = Wide(text);
  // The first call only asks for the length, which includes the terminating null.
  DWORD size = ::ExpandEnvironmentStringsW(wide.c_str(), nullptr, 0);
  if (size == 0) return text;
  std::vector<wchar_t> out(size);
  size = ::ExpandEnvironmentStringsW(wide.c_str(), out.data(), size);
  // A larger size means the environment grew between the two calls and the buffer was not filled.
  if (size == 0 || size > out.size()) return text;
  return Utf8(std::wstring_view(out.data(), size - 1));
}

}  // namespace

std::string WindowsAccountInfo::InstallUser() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return "";
  UniqueHandle token(raw);
  // The first query is expected to fail: it only reports the size needed.
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return "";
  // The identifier lies inside this buffer, which must live until it has been converted.
  std::vector<BYTE> user(size);
  if (!::GetTokenInformation(token.get(), TokenUser, user.data(), size, &size)) return "";
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &text)) {
    return "";
  }
  std::string sid = Utf8(text);
  ::LocalFree(text);
  return sid == kLocalSystem ? "" : sid;
}

base::Result<std::string> WindowsAccountInfo::Documents(std::string_view user) {
  return internal::userDocuments(reg_, std::string(user), expandEnvironment);
}

// The recorded user is ignored, since the token tells who runs the process.
std::unique_ptr<AccountInfo> ThisMachineAccounts(std::string) {
  return std::make_unique<WindowsAccountInfo>(registry::SystemRegistry());
}

}  // namespace pelmor::platform
