/*
 * A flag guarded by a mutex holds the signal, so a notify that comes before the wait is not lost.
 */
#include "base/wake.h"

#include <utility>

namespace pelmor::base {

void Wake::Notify() {
  {
    std::lock_guard lock(mutex_);
    set_ = true;
  }
  // Notifying after the lock is released spares the woken thread a block on the mutex.
  changed_.notify_all();
}

bool Wake::Wait(const Context& ctx) { return WaitUntil(SteadyTime::max(), ctx).has_value(); }

std::expected<void, WaitEnd> Wake::WaitUntil(SteadyTime deadline, const Context& ctx) {
  ContextWait wait(mutex_, changed_, ctx);
  if (auto end = wait.Until(deadline, [this] { return set_; })) return std::unexpected(*end);
  set_ = false;
  return {};
}

bool Wake::TryConsume() {
  std::lock_guard lock(mutex_);
  return std::exchange(set_, false);
}

}  // namespace pelmor::base
