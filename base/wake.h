// A one-slot wake-up signal: many notifies before a wait make one wake, as a Go channel of size
// one written with a non-blocking send.
#pragma once

#include <condition_variable>
#include <expected>
#include <mutex>

#include "base/context.h"
#include "base/context_wait.h"
#include "base/time.h"

namespace pelmor::base {

// Thread-safe; usually one waiter.
class Wake {
 public:
  Wake() = default;
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;

  // Sets the signal; a signal already set stays one.
  void Notify();
  // Waits for the signal and clears it; false when `ctx` ended first.
  bool Wait(const Context& ctx);
  // Waits for the signal until `deadline` and clears it; the error says why none came.
  std::expected<void, WaitEnd> WaitUntil(SteadyTime deadline, const Context& ctx);
  // Clears the signal without waiting; true when it was set.
  bool TryConsume();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool set_ = false;
};

}  // namespace pelmor::base
