#include "base/crypto/random.h"

#include <gtest/gtest.h>

#include <set>

namespace pelmor::crypto {
namespace {

TEST(RandomBytesTest, GivesTheLengthAskedAndDiffers) {
  EXPECT_EQ(RandomBytes(0).value(), "");
  std::set<std::string> seen;
  for (int i = 0; i < 16; ++i) {
    std::string bytes = RandomBytes(32).value();
    ASSERT_EQ(bytes.size(), 32u);
    seen.insert(bytes);
  }
  EXPECT_EQ(seen.size(), 16u);
  // Larger than one getrandom call may return at once.
  EXPECT_EQ(RandomBytes(1 << 20).value().size(), size_t{1} << 20);
}

}  // namespace
}  // namespace pelmor::crypto
