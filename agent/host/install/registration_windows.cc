/*
 * Asks the shell where the all-users Start menu keeps its programs and returns the shortcut's path
 * there as UTF-8.
 */
#include <shlobj.h>

#include "agent/host/install/registration.h"
#include "agent/platform/shell_link.h"
#include "base/win32.h"

namespace pelmor::host {

base::Result<std::string> startMenuPath() {
  wchar_t* folder = nullptr;
  const HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_CommonPrograms, 0, nullptr, &folder);
  // The buffer is the caller's to free even on failure, and CoTaskMemFree ignores null.
  if (base::Status s = platform::FromHRESULT(hr); !s) {
    ::CoTaskMemFree(folder);
    return base::Fail(base::Wrapf(s.error(), "the all-users Start menu"));
  }
  // Converted before the free, after which folder dangles.
  std::string path = base::win32::Utf8(folder);
  ::CoTaskMemFree(folder);
  return path + "\\Pelmor.lnk";
}

}  // namespace pelmor::host
