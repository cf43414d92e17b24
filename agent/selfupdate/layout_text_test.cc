/*
 * Pins two texts: the default trigger limit written as a duration, and base-36 numbers, where 35
 * is the last single digit.
 */
#include <gtest/gtest.h>

#include "agent/selfupdate/layout.h"
#include "base/duration.h"

namespace pelmor::selfupdate {
namespace {

TEST(LayoutText, TheTriggersBoundReadsAsGoPrintsIt) {
  EXPECT_EQ(base::FormatDuration(Layout::TriggerTimings{}.limit), "1h5m0s");
}

TEST(LayoutText, Base36) {
  EXPECT_EQ(internal::base36(0), "0");
  EXPECT_EQ(internal::base36(35), "z");
  EXPECT_EQ(internal::base36(36), "10");
}

}  // namespace
}  // namespace pelmor::selfupdate
