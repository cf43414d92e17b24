// The debug shell's session on Windows: the console's Ctrl-C, Ctrl-Break and close events take
// the place of interrupt, terminate and hang-up, and events stand in for the Linux half's
// descriptors.
#include <io.h>

#include <array>
#include <atomic>
#include <mutex>
#include <thread>

#include "agent/cli/debug_shell.h"
#include "agent/cli/debug_shell_session.h"
#include "base/win32.h"

namespace pelmor::cli::internal {
namespace {

// The event the console's handler sets; null while no shell catches the events.
std::atomic<HANDLE> console_event_post{nullptr};

BOOL WINAPI onConsoleEvent(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
    return FALSE;
  }
  HANDLE post = console_event_post.load();
  if (post == nullptr) return FALSE;
  ::SetEvent(post);
  // A closing console ends the process as soon as its handler returns: this one waits, so that
  // the shell restores the console and disarms in the seconds Windows grants before it ends the
  // process itself (the program's own exit ends the wait earlier).
  if (event == CTRL_CLOSE_EVENT) ::Sleep(10'000);
  return TRUE;
}

base::win32::UniqueHandle manualEvent() {
  return base::win32::UniqueHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
}

// Whether the console's next input record makes bytes for a read: a key pressed with a
// character (in VT input, every key that means anything). Other records (the mouse, focus, a
// resized window, released keys) would leave a read waiting, so they are taken off here.
bool consoleHasBytes(HANDLE input) {
  INPUT_RECORD record{};
  DWORD n = 0;
  if (!::PeekConsoleInputW(input, &record, 1, &n) || n == 0) return false;
  if (record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown &&
      record.Event.KeyEvent.uChar.UnicodeChar != 0) {
    return true;
  }
  ::ReadConsoleInputW(input, &record, 1, &n);
  return false;
}

}  // namespace

struct shellSession::state {
  base::win32::UniqueHandle caught = manualEvent();
  base::win32::UniqueHandle ended = manualEvent();
  base::win32::UniqueHandle stop_input = manualEvent();
  std::atomic<bool> input_running{false};
  std::mutex mutex;
  base::win32::UniqueHandle input_thread;  // the relay's, for cancelling its blocked read
};

shellSession::shellSession() : state_(std::make_unique<state>()) {
  console_event_post.store(state_->caught.get());
  ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

shellSession::~shellSession() {
  ::SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  console_event_post.store(nullptr);
}

void shellSession::RelayInput(const base::Context& ctx, int input_fd, base::Connection& conn) {
  HANDLE input = reinterpret_cast<HANDLE>(::_get_osfhandle(input_fd));
  if (input == INVALID_HANDLE_VALUE) return;
  {
    std::lock_guard lock(state_->mutex);
    HANDLE self = nullptr;
    ::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &self, 0,
                      FALSE, DUPLICATE_SAME_ACCESS);
    state_->input_thread.reset(self);
    state_->input_running.store(true);
  }
  DWORD mode = 0;
  const bool console = ::GetConsoleMode(input, &mode) != 0;
  std::array<char, 4096> buffer;
  for (;;) {
    if (console) {
      // A console's input can be waited on beside the stop; a pipe's or a file's cannot, and a
      // blocked read there is cancelled by StopInput instead.
      std::array<HANDLE, 2> handles = {state_->stop_input.get(), input};
      if (::WaitForMultipleObjects(2, handles.data(), FALSE, INFINITE) != WAIT_OBJECT_0 + 1) {
        break;
      }
      if (!consoleHasBytes(input)) continue;
    } else if (::WaitForSingleObject(state_->stop_input.get(), 0) == WAIT_OBJECT_0) {
      break;
    }
    DWORD n = 0;
    if (!::ReadFile(input, buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr) ||
        n == 0) {
      break;
    }
    if (!relayChunk(ctx, std::string_view(buffer.data(), n), conn)) break;
  }
  state_->input_running.store(false);
}

void shellSession::StopInput() {
  ::SetEvent(state_->stop_input.get());
  // Again and again: the relay may be between two reads when one cancellation comes.
  for (;;) {
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->input_running.load()) return;
      ::CancelSynchronousIo(state_->input_thread.get());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void shellSession::Ended() { ::SetEvent(state_->ended.get()); }

void shellSession::WaitToLeave(const base::Context& ctx) {
  base::CancelRegistration on_cancel = ctx.OnCancel([this] { Ended(); });
  if (ctx.Done()) return;
  std::array<HANDLE, 2> handles = {state_->caught.get(), state_->ended.get()};
  ::WaitForMultipleObjects(2, handles.data(), FALSE, INFINITE);
}

}  // namespace pelmor::cli::internal
