/*
 * Checks the limit with made-up time points, without sleeping: each test notes multicasts at
 * offsets from one fixed start and asks what may go out at later ones. Schedule is tested for a
 * single record, for several with different limits and with the shorter gap used for probes;
 * Allowed is tested for the plain yes or no.
 */
#include "reverse-proxy/mdns_limit.h"

#include <gtest/gtest.h>

namespace pelmor::reverseproxy {
namespace {

using std::chrono::milliseconds;
using Clock = MulticastLimit::Clock;

constexpr auto kSecond = std::chrono::seconds(1);
// Well past the clock's zero, so that a time point left at its default could not pass for a real
// one.
const Clock::time_point kStart = Clock::time_point() + std::chrono::hours(1);

TEST(MulticastLimitTest, AnAnswerDueAfterTheLimitOrJustBeforeItGoesOutWhenTheLimitPasses) {
  // `at` is empty where the record is to be left out. The cases at 750 and 749 ms sit on both
  // sides of the longest wait: 250 ms is still waited for, 251 is not.
  struct Case {
    const char* what;
    milliseconds due;  // after the record's last multicast
    std::optional<milliseconds> at;
  } cases[] = {
      {"a second after", milliseconds(1000), milliseconds(1000)},
      {"well after", milliseconds(5000), milliseconds(5000)},
      {"a query a second after the last, answered quicker than the last was", milliseconds(930),
       milliseconds(1000)},
      {"as long before as may be waited for", milliseconds(750), milliseconds(1000)},
      {"within the limit", milliseconds(749), std::nullopt},
      {"just after the multicast, which the querier heard", milliseconds(100), std::nullopt},
  };
  for (const Case& c : cases) {
    MulticastLimit limit;
    limit.Note({"eth1/ptr"}, kStart);
    MulticastLimit::Plan plan = limit.Schedule({"eth1/ptr"}, kStart + c.due, kSecond);
    ASSERT_EQ(plan.keep.size(), 1u) << c.what;
    EXPECT_EQ(plan.keep[0], c.at.has_value()) << c.what;
    EXPECT_EQ(plan.at, c.at ? std::optional(kStart + *c.at) : std::nullopt) << c.what;
  }
}

TEST(MulticastLimitTest, OnlyTheRecordsWithinTheirLimitAreLeftOutAndTheRestWaitForTheLatest) {
  MulticastLimit limit;
  limit.Note({"a"}, kStart);                      // free again at 1000 ms
  limit.Note({"b"}, kStart + milliseconds(100));  // at 1100 ms
  limit.Note({"c"}, kStart + milliseconds(500));  // at 1500 ms: too late for an answer at 900
  MulticastLimit::Plan plan =
      limit.Schedule({"a", "b", "c", "never"}, kStart + milliseconds(900), kSecond);
  // At 900 ms `a` has 100 ms to wait, `b` 200 and `c` 600, which is over the 250 allowed; `never`
  // has no earlier multicast and is free at once.
  EXPECT_EQ(plan.keep, (std::vector<bool>{true, true, false, true}));
  // `a` and `never` could go sooner, but the plan has one time for all, and `b` sets it.
  EXPECT_EQ(plan.at, kStart + milliseconds(1100));

  // Unknown records go at once; records of another interface have limits of their own.
  plan = limit.Schedule({"never", "eth2:a"}, kStart + milliseconds(10), kSecond);
  // `eth2:a` is free although `a` is not: keys are compared as whole strings, so the interface has
  // to be part of the key.
  EXPECT_EQ(plan.keep, (std::vector<bool>{true, true}));
  EXPECT_EQ(plan.at, kStart + milliseconds(10));

  // `c` is free at 1500 ms, 900 after this answer is due. With nothing kept there is no time
  // either.
  plan = limit.Schedule({"c"}, kStart + milliseconds(600), kSecond);
  EXPECT_EQ(plan.keep, std::vector<bool>{false});
  EXPECT_EQ(plan.at, std::nullopt);
}

TEST(MulticastLimitTest, AProbeIsAnsweredAQuarterSecondAfterTheLastMulticast) {
  MulticastLimit limit;
  limit.Note({"a"}, kStart);
  // Due at 20 ms and free at 250, so it waits 230 ms, just within the longest wait.
  EXPECT_EQ(limit.Schedule({"a"}, kStart + milliseconds(20), milliseconds(250)).at,
            kStart + milliseconds(250));
  EXPECT_EQ(limit.Schedule({"a"}, kStart + milliseconds(300), milliseconds(250)).at,
            kStart + milliseconds(300));
}

TEST(MulticastLimitTest, AllowedCountsFromTheLastMulticast) {
  MulticastLimit limit;
  EXPECT_TRUE(limit.Allowed("a", kStart, kSecond));
  limit.Note({"a"}, kStart);
  EXPECT_FALSE(limit.Allowed("a", kStart + milliseconds(999), kSecond));
  // Exactly one gap later is already allowed.
  EXPECT_TRUE(limit.Allowed("a", kStart + kSecond, kSecond));
  limit.Note({"a"}, kStart + milliseconds(1500));  // a later multicast moves the count
  // Only 500 ms after the multicast at 1500, though two seconds after the first.
  EXPECT_FALSE(limit.Allowed("a", kStart + milliseconds(2000), kSecond));
  EXPECT_TRUE(limit.Allowed("a", kStart + milliseconds(2500), kSecond));
  limit.Note({"a"}, kStart + milliseconds(1200));  // an earlier time noted late moves nothing
  EXPECT_TRUE(limit.Allowed("a", kStart + milliseconds(2500), kSecond));
}

}  // namespace
}  // namespace pelmor::reverseproxy
