/*
 * Tests Mailbox with real threads and the real steady clock: order, waking, deadlines,
 * cancellation and capacity. Short sleeps let a reader start waiting before the event it waits
 * for, and 60-second limits turn a lost item or wake-up into a failure instead of a hang. Threads
 * are jthreads declared after the mailbox they use, so they are joined before it is destroyed.
 */
#include "base/mailbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace pelmor::base {
namespace {

using namespace std::chrono_literals;

// A negative duration gives a deadline that has already passed.
SteadyTime In(Duration d) {
  return std::chrono::steady_clock::now() + std::chrono::duration_cast<SteadyTime::duration>(d);
}

// Each item carries its poster and a running number. Posters may interleave freely, but the
// numbers of one poster must arrive as 0, 1, 2 and so on, which next tracks per poster.
TEST(MailboxTest, ManyPostersKeepEachPostersOrder) {
  constexpr int kPosters = 8;
  constexpr int kEach = 2000;
  Mailbox<std::pair<int, int>> mailbox;
  std::vector<std::jthread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) mailbox.Post({p, i});
    });
  }
  auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
  std::vector<int> next(kPosters, 0);
  for (int n = 0; n < kPosters * kEach; ++n) {
    std::optional<std::pair<int, int>> item = mailbox.Receive(ctx);
    ASSERT_TRUE(item) << "after " << n << " items";
    EXPECT_EQ(item->second, next[item->first]++);
  }
  // After 8 times 2000 items the queue must be empty, so nothing was delivered twice.
  EXPECT_FALSE(mailbox.TryReceive());
}

TEST(MailboxTest, ReceiveEndsWhenTheContextEnds) {
  Mailbox<int> mailbox;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread canceller([&] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  EXPECT_FALSE(mailbox.Receive(ctx));
  EXPECT_TRUE(ctx.Done());

  // An ended context wins over queued items; TryReceive still drains them.
  mailbox.Post(1);
  mailbox.Post(2);
  EXPECT_FALSE(mailbox.Receive(ctx));
  EXPECT_EQ(mailbox.TryReceive(), 1);
  EXPECT_EQ(mailbox.TryReceive(), 2);
  EXPECT_EQ(mailbox.TryReceive(), std::nullopt);
}

TEST(MailboxTest, ReceiveUntilTellsDeadlineFromContextEnd) {
  Mailbox<std::string> mailbox;
  Context background = Context::Background();

  auto timed_out = mailbox.ReceiveUntil(In(20ms), background);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), WaitEnd::kDeadline);

  // The context's own deadline, earlier than the wait's, ends the wait as the context's end.
  auto [short_ctx, cancel] = WithTimeout(background, 20ms);
  auto ended = mailbox.ReceiveUntil(In(1h), short_ctx);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), WaitEnd::kContextDone);
  EXPECT_TRUE(short_ctx.Err().error().Is(kErrDeadlineExceeded));

  // A queued item comes out even when the deadline has already passed.
  mailbox.Post("ready");
  // The deadline lies a second back, yet the item wins, because the queue is looked at before the
  // time counts.
  auto item = mailbox.ReceiveUntil(In(-1s), background);
  ASSERT_TRUE(item);
  EXPECT_EQ(*item, "ready");
}

TEST(MailboxTest, PostWakesAWaitingReader) {
  Mailbox<int> mailbox;
  std::jthread poster([&] {
    std::this_thread::sleep_for(20ms);
    mailbox.Post(7);
  });
  auto item = mailbox.ReceiveUntil(In(60s), Context::Background());
  ASSERT_TRUE(item);
  EXPECT_EQ(*item, 7);
}

TEST(MailboxTest, SeveralReadersShareTheItemsAndAllStopOnCancel) {
  constexpr int kItems = 4000;
  Mailbox<int> mailbox;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> received = 0;
  std::atomic<long> sum = 0;
  {
    std::vector<std::jthread> readers;
    for (int r = 0; r < 4; ++r) {
      readers.emplace_back([&] {
        while (auto item = mailbox.Receive(ctx)) {
          sum += *item;
          // Counted after the sum is updated, so a full count means the sum is complete too.
          ++received;
        }
      });
    }
    for (int i = 1; i <= kItems; ++i) mailbox.Post(i);
    auto [wait, unused] = WithTimeout(Context::Background(), 60s);
    // Cancelling at once would leave items queued, since an ended context stops Receive first. The
    // wait ends when everything has arrived or after 60 seconds.
    while (received < kItems && wait.WaitFor(1ms)) {
    }
    cancel();
  }  // joins the readers: each must have seen the cancel
  EXPECT_EQ(received, kItems);
  // Each number from 1 to 4000 taken exactly once gives 4000 * 4001 / 2 = 8002000.
  EXPECT_EQ(sum, long{kItems} * (kItems + 1) / 2);
}

TEST(MailboxTest, BoundedMailboxRefusesPostsWhileFull) {
  Mailbox<int> mailbox(2);
  EXPECT_TRUE(mailbox.Post(1));
  EXPECT_TRUE(mailbox.Post(2));
  EXPECT_FALSE(mailbox.Post(3));
  EXPECT_EQ(mailbox.Size(), 2u);
  EXPECT_EQ(mailbox.TryReceive(), 1);
  // Taking one item makes room again; the refused 3 never comes out.
  EXPECT_TRUE(mailbox.Post(4));
  EXPECT_EQ(mailbox.TryReceive(), 2);
  EXPECT_EQ(mailbox.TryReceive(), 4);
}

}  // namespace
}  // namespace pelmor::base
