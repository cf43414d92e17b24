/*
 * Pins down both directions of the base32 code, padded and raw. One table holds the published
 * vectors, a second fixes the exact output or error text for well-formed and malformed input, and
 * a last test feeds the encoder's output back to the decoder. The error offsets are part of what
 * is tested, so a change to the order of checks in Decode can fail here even if the same inputs
 * are still refused.
 */
#include "base/crypto/base32.h"

#include <gtest/gtest.h>

namespace pelmor::crypto {
namespace {

// RFC 4648, section 10.
TEST(Base32Test, EncodesRfcVectors) {
  struct Case {
    std::string_view in, padded, raw;
  };
  // The inputs run from 0 to 6 bytes, so they cover each possible length of the last group and one
  // group that follows a full one.
  const Case kCases[] = {
      {"", "", ""},
      {"f", "MY======", "MY"},
      {"fo", "MZXQ====", "MZXQ"},
      {"foo", "MZXW6===", "MZXW6"},
      {"foob", "MZXW6YQ=", "MZXW6YQ"},
      {"fooba", "MZXW6YTB", "MZXW6YTB"},
      {"foobar", "MZXW6YTBOI======", "MZXW6YTBOI"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(kBase32Std.Encode(c.in), c.padded);
    EXPECT_EQ(kBase32RawStd.Encode(c.in), c.raw);
    EXPECT_EQ(kBase32Std.Decode(c.padded).value(), c.in);
    EXPECT_EQ(kBase32RawStd.Decode(c.raw).value(), c.in);
  }
}

// Cases and texts taken from Go 1.19's encoding/base32 DecodeString, its quirks included.
TEST(Base32Test, DecodesAsGo) {
  struct Case {
    Base32Encoding encoding;
    std::string_view in, out, error;
  };
  // The same texts run under both encodings because the results differ. Padded input that stops
  // early names the start of its quantum, as byte 8 for "MZXW6YTBOI", while raw input treats the
  // first '=' as an illegal digit. Offsets ignore line ends: the raw "MZXW6YTB\r\nOI======" fails
  // at 10, not 12. A raw tail of 1, 3 or 6 digits is no error and adds no bytes, so "MZXW6YTBO"
  // still gives "fooba".
  const Case kCases[] = {
      {kBase32Std, "", "", ""},
      {kBase32Std, "MY======", "f", ""},
      {kBase32Std, "MY", "", "illegal base32 data at input byte 0"},
      {kBase32Std, "MZXQ====", "fo", ""},
      {kBase32Std, "MZXW6===", "foo", ""},
      {kBase32Std, "MZXW6YQ=", "foob", ""},
      {kBase32Std, "MZXW6YTB", "fooba", ""},
      {kBase32Std, "MZXW6YTBOI======", "foobar", ""},
      {kBase32Std, "MZXW6YTBOI", "", "illegal base32 data at input byte 8"},
      {kBase32Std, "M=======", "", "illegal base32 data at input byte 1"},
      {kBase32Std, "MY=====", "", "illegal base32 data at input byte 7"},
      {kBase32Std, "MY======MY", "f", ""},
      {kBase32Std, "MZX=====", "", "illegal base32 data at input byte 3"},
      {kBase32Std, "my======", "", "illegal base32 data at input byte 0"},
      {kBase32Std, "MY\n======", "f", ""},
      {kBase32Std, "MZXW6YTB\r\nOI======", "foobar", ""},
      {kBase32Std, "1Y======", "", "illegal base32 data at input byte 0"},
      {kBase32Std, "MY=a====", "", "illegal base32 data at input byte 2"},
      {kBase32Std, "MZXW6YTBO", "", "illegal base32 data at input byte 8"},
      {kBase32Std, "MZXW6Y", "", "illegal base32 data at input byte 0"},
      {kBase32RawStd, "", "", ""},
      {kBase32RawStd, "MY======", "", "illegal base32 data at input byte 2"},
      {kBase32RawStd, "MY", "f", ""},
      {kBase32RawStd, "MZXQ====", "", "illegal base32 data at input byte 4"},
      {kBase32RawStd, "MZXW6===", "", "illegal base32 data at input byte 5"},
      {kBase32RawStd, "MZXW6YQ=", "", "illegal base32 data at input byte 7"},
      {kBase32RawStd, "MZXW6YTB", "fooba", ""},
      {kBase32RawStd, "MZXW6YTBOI======", "", "illegal base32 data at input byte 10"},
      {kBase32RawStd, "MZXW6YTBOI", "foobar", ""},
      {kBase32RawStd, "M=======", "", "illegal base32 data at input byte 1"},
      {kBase32RawStd, "MY=====", "", "illegal base32 data at input byte 2"},
      {kBase32RawStd, "MY======MY", "", "illegal base32 data at input byte 2"},
      {kBase32RawStd, "MZX=====", "", "illegal base32 data at input byte 3"},
      {kBase32RawStd, "my======", "", "illegal base32 data at input byte 0"},
      {kBase32RawStd, "MY\n======", "", "illegal base32 data at input byte 2"},
      {kBase32RawStd, "MZXW6YTB\r\nOI======", "", "illegal base32 data at input byte 10"},
      {kBase32RawStd, "1Y======", "", "illegal base32 data at input byte 0"},
      {kBase32RawStd, "MY=a====", "", "illegal base32 data at input byte 2"},
      {kBase32RawStd, "MZXW6YTBO", "fooba", ""},
      {kBase32RawStd, "MZXW6Y", "", ""},
  };
  for (const Case& c : kCases) {
    auto got = c.encoding.Decode(c.in);
    // An empty error text marks a case that must succeed.
    if (c.error.empty()) {
      // ASSERT rather than EXPECT, since the next line reads *got and must not run on a failed
      // result.
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, c.out) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in << " gave " << *got;
      EXPECT_EQ(got.error().message(), c.error) << c.in;
    }
  }
}

TEST(Base32Test, RoundTripsEveryLength) {
  std::string data;
  // Lengths 0 to 41 pass through each remainder modulo 5 several times. The check comes before the
  // append, so the empty string is tested too.
  for (int i = 0; i < 42; ++i) {
    EXPECT_EQ(kBase32Std.Decode(kBase32Std.Encode(data)).value(), data) << i;
    EXPECT_EQ(kBase32RawStd.Decode(kBase32RawStd.Encode(data)).value(), data) << i;
    // The cast keeps the low 8 bits, so the bytes jump about the whole range, with the high bit
    // set in some: i = 4 gives 219, i = 5 gives 272 - 256 = 16.
    data += static_cast<char>(i * 53 + 7);
  }
}

}  // namespace
}  // namespace pelmor::crypto
