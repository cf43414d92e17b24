#include <fmt/format.h>

#include "agent/platform/process_table.h"
#include "base/duration.h"
#include "base/win32.h"
// After windows.h, which it needs.
#include <tlhelp32.h>

namespace pelmor::platform {

using base::win32::LastError;
using base::win32::UniqueHandle;
using base::win32::Utf8;

base::Result<std::vector<RunningProcess>> WindowsProcessTable::List() {
  UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.valid()) return base::Fail(LastError("CreateToolhelp32Snapshot"));
  std::vector<RunningProcess> out;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
       more = ::Process32NextW(snapshot.get(), &entry)) {
    // The idle process (id 0) has no program.
    if (entry.th32ProcessID == 0) continue;
    out.push_back({static_cast<uint32_t>(entry.th32ProcessID), Utf8(entry.szExeFile)});
  }
  if (::GetLastError() != ERROR_NO_MORE_FILES) return base::Fail(LastError("Process32NextW"));
  return out;
}

base::Status WindowsProcessTable::End(uint32_t pid, base::Duration bound) {
  // Through one handle for both, so that an id reused meanwhile is never the one ended.
  UniqueHandle process(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
  if (!process.valid()) return base::Fail(LastError(fmt::format("open process {}", pid)));
  if (!::TerminateProcess(process.get(), 0)) {
    // A process already on its way out refuses the end with access denied; its wait below
    // tells whether it is gone.
    if (::GetLastError() != ERROR_ACCESS_DENIED) {
      return base::Fail(LastError(fmt::format("end process {}", pid)));
    }
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(bound).count();
  const DWORD waited = ::WaitForSingleObject(process.get(), static_cast<DWORD>(ms));
  if (waited == WAIT_OBJECT_0) return {};
  if (waited == WAIT_FAILED) return base::Fail(LastError(fmt::format("wait for process {}", pid)));
  return base::Fail(
      base::Errorf("process {} did not end within {}", pid, base::FormatDuration(bound)));
}

}  // namespace pelmor::platform
