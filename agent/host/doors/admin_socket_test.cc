#include "agent/host/doors/admin_socket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent/host/core/beat.h"
#include "agent/host/doors/dispatch.h"
#include "testing/log_capture.h"

namespace pelmor::host {
namespace {

using std::chrono::milliseconds;

// Counts the beats of a hold: it beats once per tick.
class TickCounter : public BeatEvent {
 public:
  base::Status Signal() override {
    ticks.fetch_add(1);
    return {};
  }
  base::Result<bool> TryWait() override { return false; }
  std::atomic<int> ticks{0};
};

TEST(HoldDoor, StopIsAppliedEverythingElseRefusedUntilTheHoldEnds) {
  testing::LogCapture log;
  LocalRequests local;
  Config cfg;
  auto counter = std::make_unique<TickCounter>();
  const std::atomic<int>& ticks = counter->ticks;
  Beat beat(std::move(counter), log.log());
  cfg.beat = &beat;
  auto [run, down] = base::WithCancelCause(base::Context::Background());
  cfg.down = down;
  auto [until, end_hold] = base::WithCancel(base::Context::Background());
  std::atomic<int> asked{0};
  base::Status result;
  std::thread keeper([&, run = run, until = until] {
    result = holdDoor(
        cfg, run, local,
        [&] { return "the agent is finishing its install (" + std::to_string(++asked) + ")"; },
        until, log.log(), std::chrono::milliseconds(20));
  });
  auto ask = [&](std::string kind) {
    LocalRequest rq = LocalRequest::Make({"7", std::move(kind), ""});
    EXPECT_TRUE(local.Offer(base::Context::Background(), rq));
    auto o = rq.resp->ReceiveUntil(std::chrono::steady_clock::now() + std::chrono::seconds(10),
                                   base::Context::Background());
    return o ? *o : api::DirectiveOutcome{};
  };
  // A few quiet ticks ask for no refusal.
  for (int i = 0; i < 10000 && ticks < 3; ++i) std::this_thread::sleep_for(milliseconds(1));
  ASSERT_GE(ticks, 3);
  EXPECT_EQ(ask("status"), api::Failed("7", "the agent is finishing its install (1)"));
  EXPECT_EQ(ask("app-install"), api::Failed("7", "the agent is finishing its install (2)"));
  EXPECT_EQ(log.Lines().back(),
            "admin socket: refusing app-install -- the agent is finishing its install (2)");
  end_hold();
  keeper.join();
  EXPECT_TRUE(result);

  // Held again: a stop cancels the run with the shutdown cause, and the hold ends with it.
  std::thread again([&, run = run, until2 = base::Context::Background()] {
    result = holdDoor(
        cfg, run, local, [] { return std::string("waiting"); }, until2, log.log(),
        std::chrono::milliseconds(20));
  });
  EXPECT_EQ(ask("stop"), api::Done("7", "pelmor is stopping; its VM powers off cleanly"));
  again.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(shuttingDown(run));
}

}  // namespace
}  // namespace pelmor::host
