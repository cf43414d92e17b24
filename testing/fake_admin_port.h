// An admin port for handler tests: records what was sent and answers through a function the test
// gives (by default "done" at once). Header-only, as it stands on the dashboard's interface.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "dashboard/admin_port.h"

namespace pelmor::testing {

class FakeAdminPort final : public dashboard::AdminPort {
 public:
  using Answer = std::function<base::Result<api::DirectiveOutcome>(const base::Context&,
                                                                   const api::Directive&)>;

  explicit FakeAdminPort(Answer answer = nullptr) : answer_(std::move(answer)) {}

  void SetAnswer(Answer answer) {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
  }

  // Every directive submitted, in order, each with the id it was given.
  std::vector<api::Directive> Sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }

  base::Result<api::DirectiveOutcome> Submit(const base::Context& ctx, api::Directive d) override {
    Answer answer;
    {
      std::lock_guard lock(mu_);
      if (d.id.empty()) d.id = "fake-" + std::to_string(sent_.size() + 1);
      sent_.push_back(d);
      answer = answer_;
    }
    if (!answer) return api::Done(d.id);
    return answer(ctx, d);
  }

 private:
  mutable std::mutex mu_;
  Answer answer_;
  std::vector<api::Directive> sent_;
};

}  // namespace pelmor::testing
