/*
 * Checks the retry loop, the one-task-per-name rule and the voter id. The tellWish tests run on a
 * fake clock that records the sleeps, so minutes of waiting cost nothing. The wishTeller tests use
 * real threads and the real clock, and wait on a signal from inside the send before they go on.
 */
#include "agent/host/apps/catalog_wish.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

#include "base/crypto/hex.h"
#include "base/crypto/sha256.h"
#include "testing/fake_clock.h"
#include "testing/log_capture.h"

namespace pelmor::host {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

TEST(TellWishTest, ThreeAttemptsAtMost) {
  testing::FakeClock clock;
  testing::LogCapture log;
  int sends = 0;
  tellWish(
      base::Context::Background(),
      [&](const base::Context&) -> base::Status {
        ++sends;
        return base::Fail(base::Error("wish: HTTP 500: 500 Internal Server Error"));
      },
      "immich", kWishRetry, log.log(), clock);
  EXPECT_EQ(sends, 3);
  // Two sleeps for three sends: the last failure is logged at once, without a wait after it.
  EXPECT_THAT(clock.Sleeps(), ElementsAre(30s, 300s));
  EXPECT_THAT(log.Lines(),
              ElementsAre("catalog: the wish for immich was not counted: wish: HTTP "
                          "500: 500 Internal Server Error (it stands on this machine)"));
}

TEST(TellWishTest, CountedOnTheSecondAttempt) {
  testing::FakeClock clock;
  testing::LogCapture log;
  int sends = 0;
  tellWish(
      base::Context::Background(),
      [&](const base::Context&) -> base::Status {
        // Only the first send fails; the single log line below shows that a failure followed by a
        // retry is not logged.
        if (++sends == 1) return base::Fail(base::Error("wish: HTTP 429: slow down"));
        return {};
      },
      "immich", kWishRetry, log.log(), clock);
  EXPECT_EQ(sends, 2);
  EXPECT_THAT(log.Lines(), ElementsAre("catalog: the wish for immich is counted"));
}

TEST(TellWishTest, CancelledRunEndsWithoutWaiting) {
  testing::FakeClock clock;
  testing::LogCapture log;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the call, yet tellWish still sends once, because it looks at the context only
  // after a failed send. That failure is logged and no sleep is asked for.
  cancel();
  tellWish(
      ctx, [](const base::Context& c) -> base::Status { return base::Fail(c.Err().error()); },
      "immich", kWishRetry, log.log(), clock);
  EXPECT_TRUE(clock.Sleeps().empty());
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_THAT(log.Lines()[0], ::testing::EndsWith("(it stands on this machine)"));
}

TEST(WishTellerTest, OneTaskPerNameAtATime) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::string> sent;
  auto [run, cancel] = base::WithCancel(base::Context::Background());
  {
    wishTeller teller(
        run,
        [&](const base::Context&, const std::string& app) -> base::Status {
          std::unique_lock lock(mu);
          sent.push_back(app);
          cv.notify_all();
          // Holds the task inside its send until release is set, which keeps the name busy. This
          // wait ignores the context, so leaving the block without setting release would hang the
          // teller's destructor.
          cv.wait(lock, [&] { return release; });
          return {};
        },
        kWishRetry, base::Logf());
    EXPECT_TRUE(teller.Tell("immich"));
    {
      std::unique_lock lock(mu);
      // Waits until the first task is inside its send.
      cv.wait(lock, [&] { return sent.size() == 1; });
    }
    EXPECT_FALSE(teller.Tell("immich")) << "a send for immich is still running";
    EXPECT_TRUE(teller.Tell("paperless"));
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return sent.size() == 2; });
      release = true;
      // Both held sends wait on this one condition variable, so all must be woken.
      cv.notify_all();
    }
  }  // joins
  // Read without the lock: the teller's destructor has joined both tasks by now. A third entry
  // would mean the refused Tell had sent as well.
  EXPECT_EQ(sent.size(), 2u);
}

TEST(WishTellerTest, GoingEndsATaskWaitingToSendAgain) {
  std::atomic<int> sends = 0;
  testing::LogCapture log;
  auto started = std::chrono::steady_clock::now();
  {
    wishTeller teller(
        base::Context::Background(),
        [&](const base::Context&, const std::string&) -> base::Status {
          sends.fetch_add(1);
          sends.notify_all();
          return base::Fail(base::Error("wish: HTTP 503: 503 Service Unavailable"));
        },
        {1h}, log.log());
    ASSERT_TRUE(teller.Tell("immich"));
    // Blocks until the count leaves 0, so the teller is destroyed only after the first send has
    // begun.
    sends.wait(0);
  }  // now waiting an hour on the real clock
  // A destructor that sat out the wait would take an hour; 30 seconds leaves slack for a slow
  // machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_EQ(sends.load(), 1);
  // Silent when the wait was cut; the one "not counted" line when the end came before it.
  for (const std::string& line : log.Lines()) {
    EXPECT_THAT(line, ::testing::EndsWith("(it stands on this machine)"));
  }
}

TEST(WishVoterTest, HashOfTheFlockOrElseTheNode) {
  // Recomputes the id with the prefix spelled out, apart from the constant in the code under test.
  auto expected = [](std::string id) {
    return crypto::HexEncode(crypto::Sha256("pelmor-wish-voter:" + id).substr(0, 16));
  };
  Config cfg;
  cfg.node = "pc-1";
  EXPECT_EQ(wishVoter(cfg), expected("pc-1"));
  // The node name is still set, so this shows that the flock id wins over it.
  cfg.flock_id = "f7c1";
  EXPECT_EQ(wishVoter(cfg), expected("f7c1"));
  EXPECT_EQ(wishVoter(cfg).size(), 32u);
  // Pinned: a changed prefix would count every household's wishes twice.
  EXPECT_EQ(wishVoter(cfg), "eecc1a49383f0a58bea40798e7f40b00");
}

}  // namespace
}  // namespace pelmor::host
