/*
 * Asks Windows for the name in UTF-16 and converts exactly the returned length, which leaves out
 * the terminating null, to UTF-8.
 */
#include "base/hostname.h"
#include "base/win32.h"

namespace pelmor::base {

Result<std::string> Hostname() {
  wchar_t name[256] = {};
  DWORD size = sizeof name / sizeof name[0];
  if (!::GetComputerNameExW(ComputerNamePhysicalDnsHostname, name, &size)) {
    return Fail(win32::LastError("hostname"));
  }
  return win32::Utf8(std::wstring_view(name, size));
}

}  // namespace pelmor::base
