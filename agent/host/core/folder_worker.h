// Folder work that must not hold its caller past a budget: a stat or a walk of a network folder
// can hang in the kernel, where no context reaches. The work runs in a task of its own; the
// caller waits at most until its context ends and then goes on without an answer.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/task_group.h"

namespace pelmor::host {

class folderWorker {
 public:
  // The answer of `work`, or none when `ctx` ended first or an earlier piece of work has still
  // not come back (a folder that hangs is not asked again on top of itself). `work` gets `ctx`,
  // so that a walk can stop by itself.
  template <typename T>
  std::optional<T> run(const base::Context& ctx, std::function<T(const base::Context&)> work) {
    auto slot = std::make_shared<state<T>>();
    {
      std::lock_guard lock(mu_);
      if (busy_) return std::nullopt;
      busy_ = true;
    }
    tasks_.Go([this, ctx, slot, work = std::move(work)] {
      T value = work(ctx);
      {
        // Free before the answer shows, so that the caller's next piece of work is taken.
        std::lock_guard lock(mu_);
        busy_ = false;
      }
      {
        std::lock_guard lock(slot->mu);
        slot->value = std::move(value);
      }
      slot->cv.notify_all();
    });
    base::CancelRegistration woken = ctx.OnCancel([slot] {
      std::lock_guard lock(slot->mu);
      slot->cv.notify_all();
    });
    std::unique_lock lock(slot->mu);
    slot->cv.wait(lock, [&] { return slot->value.has_value() || ctx.Done(); });
    return slot->value;
  }

 private:
  template <typename T>
  struct state {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> value;
  };

  std::mutex mu_;
  bool busy_ = false;
  // Last: joins the work before the members above go.
  base::TaskGroup tasks_;
};

}  // namespace pelmor::host
