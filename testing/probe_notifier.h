// A Notifier for tests: keeps every alert raised through it and the deadline each raise had,
// and answers with a scripted failure, or blocks until the raise's context ends. Header-only,
// for the test binaries that link the notify library.
#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include "base/context.h"
#include "shared/notify/alert.h"

namespace pelmor::testing {

class ProbeNotifier : public notify::Notifier {
 public:
  base::Status Notify(const base::Context& ctx, const notify::Alert& a) override {
    {
      std::lock_guard lock(mutex_);
      got_.push_back(a);
      deadline_ = ctx.Deadline();
    }
    if (block) {
      ctx.Wait();
      return base::Fail(ctx.Err().error());
    }
    if (fail) return base::Fail(*fail);
    return {};
  }

  std::vector<notify::Alert> Got() const {
    std::lock_guard lock(mutex_);
    return got_;
  }
  // The deadline of the last raise.
  std::optional<base::SteadyTime> Deadline() const {
    std::lock_guard lock(mutex_);
    return deadline_;
  }

  // Set before the raises.
  std::optional<base::Error> fail;
  bool block = false;

 private:
  mutable std::mutex mutex_;
  std::vector<notify::Alert> got_;
  std::optional<base::SteadyTime> deadline_;
};

}  // namespace pelmor::testing
