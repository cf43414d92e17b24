/*
 * Checks both selections on short histories written oldest first, comparing key and kind in order,
 * so a wrong record of the right key also fails.
 */
#include "shared/notify/alert.h"

#include <gtest/gtest.h>

namespace pelmor::notify {
namespace {

// Every record gets the same default time, so position alone decides which is newest.
Record Rec(std::string key, std::string_view kind, std::string_view severity,
           bool dismissed = false) {
  Record r(Alert{std::move(key), std::string(kind), std::string(severity), "t", "b"},
           base::OffsetTime{});
  r.dismissed = dismissed;
  return r;
}

std::vector<std::string> Keys(const std::vector<Record>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r.key + "/" + r.kind);
  return out;
}

// The three records of "k" end in a resolution, so neither its open nor its event counts, though
// both are warnings.
TEST(Attention, OnlyTheNewestRecordOfAKeyCounts) {
  std::vector<Record> rs = {
      Rec("disk", kOpen, kWarning),          // resolved later: not counted
      Rec("app:x", kEvent, kWarning),        // an unresolved warning event counts
      Rec("disk", kResolved, ""),            //
      Rec("clock", kOpen, kCritical, true),  // dismissed
      Rec("updates", kOpen, kInfo),          // info never counts
      Rec("redundancy", kOpen, kCritical),  Rec("k", kOpen, kWarning),
      Rec("k", kEvent, kWarning),           Rec("k", kResolved, ""),
  };
  EXPECT_EQ(Keys(Attention(rs)), (std::vector<std::string>{"app:x/event", "redundancy/open"}));
}

// The dismissed clock and the info-level updates stay; app:x drops out because its newest record
// is an event.
TEST(OpenNow, NewestOpenPerKeyDismissedOrNot) {
  std::vector<Record> rs = {
      Rec("disk", kOpen, kWarning), Rec("clock", kOpen, kCritical, true),
      Rec("disk", kResolved, ""),   Rec("app:x", kEvent, kWarning),
      Rec("updates", kOpen, kInfo),
  };
  EXPECT_EQ(Keys(OpenNow(rs)), (std::vector<std::string>{"clock/open", "updates/open"}));
}

}  // namespace
}  // namespace pelmor::notify
