#include <pthread.h>
#include <signal.h>

#include <ctime>

#include "base/stop_signals.h"

namespace pelmor::base {
namespace {

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

void BlockStopSignals() {
  sigset_t set = StopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void UnblockStopSignals() {
  sigset_t set = StopSet();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void WatchStopSignals(std::stop_token stop, const std::function<void()>& on_signal) {
  const sigset_t set = StopSet();
  // Wakes a few times a second to see whether it is asked to stop.
  const timespec tick{0, 200'000'000};
  while (!stop.stop_requested()) {
    if (sigtimedwait(&set, nullptr, &tick) > 0) on_signal();
  }
}

}  // namespace pelmor::base
