// What the service verbs' tests share: the test's own service layer behind the command line (the
// node's stop, the agent's start, the update task).
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/cli/cli_test_fixture.h"
#include "base/error.h"
#include "testing/selfupdate/fake_task_scheduler.h"

namespace pelmor::cli {

inline platform::ServiceStatus Status(uint32_t state, uint32_t exit_code = 0) {
  platform::ServiceStatus s;
  s.state = state;
  s.win32_exit_code = exit_code;
  return s;
}

inline const std::string kStopped =
    "pelmor is stopped: `pelmor start` brings it back, and so does the next boot\n";

// A task layer that lends the test's fake to each update.
class LentTasks final : public selfupdate::TaskScheduler {
 public:
  explicit LentTasks(testing::FakeTaskScheduler& fake) : fake_(fake) {}
  Started Run(const base::Context& ctx, std::string_view name) override {
    return fake_.Run(ctx, name);
  }

 private:
  testing::FakeTaskScheduler& fake_;
};

class ServiceVerbsTest : public CliTest {
 protected:
  ServiceVerbsTest() {
    EditState([this](State& s) {
      s.config = [] { return host::Config{}; };
      s.stop_node = [this](const base::Context&) -> base::Status {
        node_stops_.fetch_add(1);
        if (node_error_) return base::Fail(*node_error_);
        return {};
      };
      s.start_agent = [this](const base::Context&) -> base::Status {
        starts_.fetch_add(1);
        if (start_error_) return base::Fail(*start_error_);
        return {};
      };
      s.tasks = [this](const selfupdate::Layout&) { return std::make_unique<LentTasks>(tasks_); };
    });
  }

  std::atomic<int> node_stops_{0}, starts_{0};
  std::optional<base::Error> node_error_, start_error_;
  testing::FakeTaskScheduler tasks_;
};

}  // namespace pelmor::cli
