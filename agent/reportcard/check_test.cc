/*
 * Checks that rows keep their field names and values through JSON both ways, and that a refusing
 * row alone blocks admission.
 */
#include "agent/reportcard/check.h"

#include <gtest/gtest.h>

namespace pelmor::reportcard {
namespace {

TEST(Check, EncodesEveryKeyUnderItsFieldName) {
  EXPECT_EQ(
      base::EncodeJson(Check{"clock", kPass, "synchronised with a time server", ""}),
      R"({"Name":"clock","Status":"pass","Detail":"synchronised with a time server","Fix":""})");
  // Decoding restores each value to its own field, shown with four different texts.
  base::Result<std::vector<Check>> rows = base::DecodeJson<std::vector<Check>>(
      R"([{"Name":"disk","Status":"refuse","Detail":"d","Fix":"f"}])");
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(*rows, (std::vector<Check>{{"disk", kRefuse, "d", "f"}}));
}

// The refusal sits between a pass and a warning, so neither end of the list decides.
TEST(Admit, OnlyARefuseStopsIt) {
  EXPECT_TRUE(Admit({}));
  EXPECT_TRUE(Admit({{"a", kPass, "", ""}, {"b", kWarn, "", ""}}));
  EXPECT_FALSE(Admit({{"a", kPass, "", ""}, {"b", kRefuse, "", ""}, {"c", kWarn, "", ""}}));
}

}  // namespace
}  // namespace pelmor::reportcard
