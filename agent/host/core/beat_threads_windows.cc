// The stall report's thread list on Windows: this process's threads from a toolhelp snapshot,
// each with its description (the name a thread gave itself) and the processor time it has used,
// which tells a thread that spins from one that waits.
// clang-format off
#include "base/win32.h"
#include <tlhelp32.h>
// clang-format on

#include <chrono>
#include <string>

#include "agent/host/core/beat.h"
#include "base/duration.h"

namespace pelmor::host {
namespace {

// Windows 10 1607 and later.
base::win32::SystemFunction<HRESULT WINAPI(HANDLE, PWSTR*)> procGetThreadDescription(
    L"kernel32.dll", "GetThreadDescription");

std::string threadName(HANDLE thread) {
  auto* describe = procGetThreadDescription.get();
  PWSTR text = nullptr;
  if (describe == nullptr || FAILED(describe(thread, &text)) || text == nullptr) return "";
  std::string name = base::win32::Utf8(text);
  ::LocalFree(text);
  return name;
}

// A FILETIME span (100 ns units) to the millisecond, in duration notation.
std::string spent(const FILETIME& t) {
  const uint64_t ticks = (uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime;
  return base::FormatDuration(std::chrono::milliseconds(ticks / 10'000));
}

std::string threadLine(DWORD id) {
  base::win32::UniqueHandle thread(::OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, id));
  if (!thread.valid()) {
    return fmt::format("thread {}: gone or closed to us ({})\n", id,
                       base::win32::LastError("open").message());
  }
  std::string name = threadName(thread.get());
  if (name.empty()) name = "(unnamed)";
  FILETIME created, ended, kernel, user;
  if (!::GetThreadTimes(thread.get(), &created, &ended, &kernel, &user)) {
    return fmt::format("thread {} {}\n", id, name);
  }
  return fmt::format("thread {} {}: ran {} user, {} kernel\n", id, name, spent(user),
                     spent(kernel));
}

}  // namespace

std::string threadReport(std::size_t cap) {
  base::win32::UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  if (!snapshot.valid()) {
    return fmt::format("(no thread list: {})\n",
                       base::win32::LastError("CreateToolhelp32Snapshot").message());
  }
  const DWORD self = ::GetCurrentProcessId();
  std::string out;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Thread32First(snapshot.get(), &entry); more;
       more = ::Thread32Next(snapshot.get(), &entry)) {
    if (entry.th32OwnerProcessID != self) continue;
    out += threadLine(entry.th32ThreadID);
    if (out.size() >= cap) {
      out.resize(cap);
      break;
    }
    entry.dwSize = sizeof entry;
  }
  return out;
}

}  // namespace pelmor::host
