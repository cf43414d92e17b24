/*
 * Compares name-based UUIDs with known values, checks the fixed bits of random ones, and parses
 * good and malformed text.
 */
#include "base/crypto/uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace pelmor::crypto {
namespace {

TEST(UuidTest, Version5MatchesKnownNames) {
  // The same values as Python's uuid.uuid5.
  EXPECT_EQ(UuidV5(kUuidNamespaceDns, "python.org").String(),
            "886313e1-3b8a-5372-9b90-0c9aee199e5d");
  EXPECT_EQ(UuidV5(kUuidNamespaceUrl, "https://example.com/").String(),
            "dd2c1780-811a-5296-81c5-178a0ef488bc");
}

TEST(UuidTest, Version4HasVersionAndVariantBits) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    Uuid uuid = NewUuidV4().value();
    EXPECT_EQ(uuid.bytes[6] >> 4, 4);
    EXPECT_EQ(uuid.bytes[8] & 0xc0, 0x80);
    std::string text = uuid.String();
    // Position 14 follows the second dash and shows the high half of byte 6, the version.
    EXPECT_EQ(text[14], '4');
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(UuidTest, ParsesTextForm) {
  // Equality is on the bytes, so the upper-case letters of the input make no difference.
  EXPECT_EQ(ParseUuid("6BA7B810-9dad-11d1-80b4-00c04fd430c8").value(), kUuidNamespaceDns);
  EXPECT_EQ(ParseUuid(kUuidNamespaceUrl.String()).value(), kUuidNamespaceUrl);
  // In order: empty, no dashes, one digit short, an underscore for a dash, the first dash one
  // place early, and a last character that is not hexadecimal.
  for (std::string_view bad :
       {"", "6ba7b8109dad11d180b400c04fd430c8", "6ba7b810-9dad-11d1-80b4-00c04fd430c",
        "6ba7b810-9dad-11d1-80b4_00c04fd430c8", "6ba7b81-09dad-11d1-80b4-00c04fd430c8",
        "6ba7b810-9dad-11d1-80b4-00c04fd430cg"}) {
    auto got = ParseUuid(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error().message(), "uuid: invalid UUID \"" + std::string(bad) + "\"");
  }
}

}  // namespace
}  // namespace pelmor::crypto
