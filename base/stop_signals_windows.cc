#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/stop_signals.h"
#include "base/win32.h"

namespace pelmor::base {
namespace {

// What the console's handler thread hands the watcher: Windows calls the handler on a thread of
// its own, where no work of ours may run.
struct StopRequests {
  std::mutex mu;
  std::condition_variable changed;
  int pending = 0;
  bool watched = false;
};

StopRequests& Requests() {
  static StopRequests requests;
  return requests;
}

// How long a closing console may wait for the program to stop: Windows ends the process once
// the handler returns, and allows it about five seconds.
constexpr auto kCloseGrace = std::chrono::milliseconds(4500);

BOOL WINAPI OnConsoleEvent(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
    return FALSE;
  }
  StopRequests& r = Requests();
  std::unique_lock lock(r.mu);
  ++r.pending;
  r.changed.notify_all();
  if (event == CTRL_CLOSE_EVENT) {
    // The program's own stop runs while this thread holds Windows back from ending it.
    r.changed.wait_for(lock, kCloseGrace, [&r] { return !r.watched; });
  }
  return TRUE;
}

}  // namespace

void BlockStopSignals() { ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE); }

void UnblockStopSignals() { ::SetConsoleCtrlHandler(OnConsoleEvent, FALSE); }

void WatchStopSignals(std::stop_token stop, const std::function<void()>& on_signal) {
  StopRequests& r = Requests();
  std::unique_lock lock(r.mu);
  r.watched = true;
  while (!stop.stop_requested()) {
    // Wakes a few times a second to see whether it is asked to stop.
    r.changed.wait_for(lock, std::chrono::milliseconds(200), [&r] { return r.pending > 0; });
    while (r.pending > 0) {
      --r.pending;
      lock.unlock();
      on_signal();
      lock.lock();
    }
  }
  r.watched = false;
  r.changed.notify_all();
}

}  // namespace pelmor::base
