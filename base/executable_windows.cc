#include <vector>

#include "base/executable.h"
#include "base/win32.h"

namespace pelmor::base {

Result<std::string> Executable() {
  // Long paths can pass MAX_PATH: grow until the name fits.
  std::vector<wchar_t> buf(MAX_PATH);
  while (true) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return Fail(win32::LastError("GetModuleFileName"));
    if (n < buf.size()) return win32::Utf8(std::wstring_view(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace pelmor::base
