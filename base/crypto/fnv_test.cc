#include "base/crypto/fnv.h"

#include <gtest/gtest.h>

namespace pelmor::crypto {
namespace {

// Values from Go 1.19's hash/fnv New32a and New64a.
TEST(FnvTest, KnownAnswers) {
  struct Case {
    std::string_view data;
    uint32_t h32;
    uint64_t h64;
  };
  const Case kCases[] = {
      {"", 0x811c9dc5u, 0xcbf29ce484222325ull},
      {"a", 0xe40c292cu, 0xaf63dc4c8601ec8cull},
      {"foobar", 0xbf9cf968u, 0x85944171f73967e8ull},
      {std::string_view("\xff\x00", 2), 0x6e1e20cau, 0x0a99a607b6f60beaull},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(Fnv1a32(c.data), c.h32) << c.data;
    EXPECT_EQ(Fnv1a64(c.data), c.h64) << c.data;
  }
}

}  // namespace
}  // namespace pelmor::crypto
