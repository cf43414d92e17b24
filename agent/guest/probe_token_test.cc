/*
 * Draws 32 tokens and checks the shape of each and that none repeats.
 */
#include "agent/guest/probe_token.h"

#include <gtest/gtest.h>

#include <set>

namespace pelmor::guest {
namespace {

TEST(ProbeToken, ThirtyNineCharactersNewEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 32; ++i) {
    base::Result<std::string> token = newToken();
    ASSERT_TRUE(token);
    ASSERT_EQ(token->size(), 39u);
    EXPECT_EQ(token->substr(0, 7), "pelmor-");
    // The search starts behind the seven-character prefix, so upper-case digits fail too.
    EXPECT_EQ(token->find_first_not_of("0123456789abcdef", 7), std::string::npos);
    seen.insert(*token);
  }
  EXPECT_EQ(seen.size(), 32u);
}

}  // namespace
}  // namespace pelmor::guest
