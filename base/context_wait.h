// A condition-variable wait that also ends with a context or a deadline, for the blocking types
// (Mailbox, Wake) that a loop waits on as Go's select waits on channels and ctx.Done().
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/time.h"

namespace pelmor::base {

// Why a wait ended without what it waited for.
enum class WaitEnd {
  kDeadline,     // the wait's own deadline passed
  kContextDone,  // the context ended (its Err() says whether by cancel or deadline)
};

// Holds `mutex` for its lifetime and waits on `changed`, which the owner notifies under `mutex`
// whenever its state changes; a context that ends also notifies it.
class ContextWait {
 public:
  ContextWait(std::mutex& mutex, std::condition_variable& changed, const Context& ctx)
      // Registered before the lock is taken: OnCancel runs the callback at once when the context
      // has already ended, and the callback takes the lock.
      : ctx_(ctx),
        changed_(changed),
        registration_(ctx.OnCancel([this, &mutex, &changed] {
          std::lock_guard lock(mutex);
          ended_ = true;
          changed.notify_all();
        })),
        lock_(mutex) {}
  ContextWait(const ContextWait&) = delete;
  ContextWait& operator=(const ContextWait&) = delete;

  // Waits until `ready()` holds (nullopt), `deadline` passes or the context ends. An ended context
  // wins over a ready state, so that a loop told to stop stops even under a flood; a ready state
  // wins over a passed deadline.
  template <typename Ready>
  std::optional<WaitEnd> Until(SteadyTime deadline, Ready ready) {
    for (;;) {
      // The flag, not ctx_.Done(): ending a context runs its callbacks on the calling thread, and
      // ours takes the lock this thread holds.
      if (ended_) return WaitEnd::kContextDone;
      if (ready()) return std::nullopt;
      SteadyTime until = deadline;
      if (auto ctx_deadline = ctx_.Deadline(); ctx_deadline && *ctx_deadline < until) {
        until = *ctx_deadline;
      }
      if (until == SteadyTime::max()) {
        changed_.wait(lock_);
      } else if (std::chrono::steady_clock::now() < until) {
        changed_.wait_until(lock_, until);
      } else if (until == deadline) {
        return WaitEnd::kDeadline;
      } else {
        // The context's deadline has come; its timer ends it and runs the callbacks elsewhere.
        return WaitEnd::kContextDone;
      }
    }
  }

 private:
  const Context& ctx_;
  std::condition_variable& changed_;
  bool ended_ = false;  // set by the cancel callback, under the lock
  // Declared before lock_ so that it is destroyed after the lock is released: unregistering waits
  // for a running callback, and the callback needs the lock.
  CancelRegistration registration_;
  std::unique_lock<std::mutex> lock_;
};

}  // namespace pelmor::base
