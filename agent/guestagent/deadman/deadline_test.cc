/*
 * Pins the jittered deadline to known nanosecond values, so that a change to the hash or the
 * modulo shows, and checks the windows too small to add anything.
 */
#include "agent/guestagent/deadman/deadline.h"

#include <gtest/gtest.h>

namespace pelmor::deadman {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// The values Go 1.19's hash/fnv New64a gives for base + Sum64 % window.
TEST(EffectiveDeadmanTest, MatchesGoFnv1a) {
  // For "guest:0", 411265948609 less the base of 360000000000 leaves 51265948609, which is below
  // the one-minute window.
  struct Case {
    std::string key;
    base::Duration window;
    int64_t want;
  } cases[] = {
      {"guest:0", minutes(1), 411265948609},        {"guest:1", minutes(1), 391754320398},
      {"node-a:0", minutes(1), 393860217761},       {":0", minutes(1), 404936255943},
      {"pelmor-7f3a:12", minutes(1), 384899592271}, {"guest:0", seconds(90), 381265948609},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EffectiveDeadman(minutes(6), c.window, c.key).count(), c.want) << c.key;
  }
}

TEST(EffectiveDeadmanTest, WindowBelowANanosecondIsTheBase) {
  EXPECT_EQ(EffectiveDeadman(minutes(6), base::Duration(0), "guest:0"), minutes(6));
  EXPECT_EQ(EffectiveDeadman(minutes(6), base::Duration(-5), "guest:0"), minutes(6));
  // One nanosecond passes the guard, but any hash modulo 1 is 0.
  EXPECT_EQ(EffectiveDeadman(minutes(6), base::Duration(1), "guest:0"), minutes(6));
}

}  // namespace
}  // namespace pelmor::deadman
