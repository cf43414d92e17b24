/*
 * Broadcasts the settings change with one blocking call and turns a zero result into an error
 * carrying the system's last error code.
 */
#include "agent/platform/environment_change.h"
#include "base/win32.h"

namespace pelmor::platform {

base::Status AnnounceEnvironmentChange() {
  DWORD_PTR answer = 0;
  if (::SendMessageTimeoutW(HWND_BROADCAST, WM_SETTINGCHANGE, 0,
                            reinterpret_cast<LPARAM>(L"Environment"), SMTO_ABORTIFHUNG, 5000,
                            &answer) == 0) {
    return base::Fail(base::win32::LastError("SendMessageTimeoutW"));
  }
  return {};
}

}  // namespace pelmor::platform
