// One background call of the observe loop (the controller report, the metrics upload): at most
// one in flight, its answer taken without waiting, on a queue of its own with room for it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/mailbox.h"
#include "base/task_group.h"

namespace pelmor::host::internal {

template <typename Result>
class Flight {
 public:
  bool idle() const { return !answer_; }

  // Runs `call` in a task of `tasks`; only while idle.
  void start(base::TaskGroup& tasks, std::function<Result()> call) {
    answer_ = std::make_shared<base::Mailbox<Result>>(1);
    tasks.Go([answer = answer_, call = std::move(call)] { answer->Post(call()); });
  }

  // The answer of the call in flight once it is there; the flight is then idle.
  std::optional<Result> take() {
    if (!answer_) return std::nullopt;
    std::optional<Result> r = answer_->TryReceive();
    if (r) answer_.reset();
    return r;
  }

 private:
  // Shared with the task, which may outlive an abandoned flight.
  std::shared_ptr<base::Mailbox<Result>> answer_;
};

}  // namespace pelmor::host::internal
