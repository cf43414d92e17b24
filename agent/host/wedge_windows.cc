// On Windows the fixture's path is a named pipe (\\.\pipe\NAME) whose one instance the test
// keeps taken: the open then waits for a free instance, as it waits on Linux for a FIFO's reader.
#include "agent/host/wedge.h"
#include "base/win32.h"

namespace pelmor::host {

void wedgeForTest(const Config& cfg, const base::Logf& logf) {
  if (cfg.wedge_fifo.empty()) return;
  const std::wstring path = base::win32::Wide(cfg.wedge_fifo);
  for (;;) {
    base::win32::UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE,
                                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.valid()) break;
    if (::GetLastError() != ERROR_PIPE_BUSY) return;
    // Taken by another client again by the time this one opens: wait once more.
    if (!::WaitNamedPipeW(path.c_str(), NMPWAIT_WAIT_FOREVER)) return;
  }
  logf("wedge fixture: {} got a reader; the observe loop is moving again", cfg.wedge_fifo);
}

}  // namespace pelmor::host
