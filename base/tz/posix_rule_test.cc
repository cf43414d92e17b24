/*
 * Checks which rule texts Parse accepts and what At returns for a zone without daylight saving
 * time.
 */
#include "base/tz/posix_rule.h"

#include <gtest/gtest.h>

namespace pelmor::tz::internal {
namespace {

TEST(PosixRuleTest, RefusesWhatGoRefuses) {
  // Several texts sit just past a limit: 169 hours against 168, day 366 against 365, minute 60
  // against 59.
  for (std::string_view text :
       {"", "AB0", "CET", "CET-1CEST,M3.5.0", "CET-1CEST,M13.1.0,M10.5.0",
        "CET-1CEST,M3.6.0,M10.5.0", "CET-1CEST,M3.5.7,M10.5.0", "CET-1CEST,J0,J100",
        "CET-1CEST,366,100", "CET-169", "<CET-1", "CET-1CEST,M3.5.0,M10.5.0x",
        "CET-1CEST/M3.5.0,M10.5.0", "CET-1:60"}) {
    EXPECT_FALSE(PosixRule::Parse(text)) << text;
  }
  // EST5EDT falls back on the default change rules, and -167 hours is still within the week
  // allowed.
  for (std::string_view text : {"CET-1CEST,M3.5.0,M10.5.0/3", "<+0530>-5:30", "UTC0", "EST5EDT",
                                "AAA-2BBB-3;J60,300/-167", "<-03>3<-02>,M3.5.0/-2,M10.5.0/-1"}) {
    EXPECT_TRUE(PosixRule::Parse(text)) << text;
  }
}

TEST(PosixRuleTest, StandardOnlyLastsFromTheLastTransition) {
  std::optional<PosixRule> rule = PosixRule::Parse("<+0530>-5:30");
  ASSERT_TRUE(rule);
  Period period = rule->At(1000, 5000);
  EXPECT_EQ(period.abbreviation, "+0530");
  // 5 * 3600 + 30 * 60 = 19800, positive because Parse flips the POSIX sign.
  EXPECT_EQ(period.offset, 19800);
  EXPECT_FALSE(period.dst);
  EXPECT_EQ(period.start, 1000);
  EXPECT_EQ(period.end, std::numeric_limits<int64_t>::max());
}

}  // namespace
}  // namespace pelmor::tz::internal
