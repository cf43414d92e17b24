/*
 * Pins the encoder and decoder to fixed texts, then checks them against each other. The RFC
 * vectors and the alphabet test compare exact strings; the two decoding tests walk tables in which
 * each row gives an encoding, an input and either the bytes or the whole error message expected.
 * The short table tries faults in small inputs for padded, raw and strict decoding, and the long
 * one puts faults after several groups, where offsets and the return to the fast path matter. The
 * last test encodes growing data and decodes it strictly.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace pelmor::base {
namespace {

// RFC 4648, section 10.
TEST(Base64Test, EncodesRfcVectors) {
  // One input with its text in both forms: padded is filled with '=' to a multiple of four
  // characters, raw stops at the last alphabet character.
  struct Case {
    std::string_view in, padded, raw;
  };
  // Lengths 0 to 6 take the encoder through each remainder at least twice: 0, 3 and 6 bytes leave
  // nothing over, 1 and 4 leave one byte ("=="), 2 and 5 leave two ("="). The padded and raw texts
  // differ only where a remainder exists.
  const Case kCases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(kBase64Std.Encode(c.in), c.padded);
    EXPECT_EQ(kBase64RawStd.Encode(c.in), c.raw);
    // Decoding the expected text, not Encode's output, keeps a mistake made alike in both
    // directions from passing.
    EXPECT_EQ(kBase64Std.Decode(c.padded).value(), c.in);
    // The raw standard text decodes with the raw URL encoding too, as no vector holds '+' or '/',
    // the only places where the alphabets differ.
    EXPECT_EQ(kBase64RawUrl.Decode(c.raw).value(), c.in);
  }
}

TEST(Base64Test, UrlAlphabetReplacesPlusAndSlash) {
  // The bits of fb ff bf split into 111110 111111 111110 111111, that is 62, 63, 62, 63, so the
  // text consists only of the two characters that differ between the alphabets.
  EXPECT_EQ(kBase64Std.Encode("\xfb\xff\xbf"), "+/+/");
  EXPECT_EQ(kBase64Url.Encode("\xfb\xff\xbf"), "-_-_");
  // With two bytes the third piece is 1111 and two zero bits, 60, which is '8' in both alphabets;
  // the padded form then adds one '=' and the raw form below adds none.
  EXPECT_EQ(kBase64Url.Encode("\xfb\xff"), "-_8=");
  EXPECT_EQ(kBase64RawUrl.Encode("\xfb\xff"), "-_8");
}

// Cases and texts taken from Go 1.19's encoding/base64 DecodeString.
TEST(Base64Test, DecodesAsGo) {
  // The error field alone decides what a row expects: empty means that Decode must succeed and
  // give out, otherwise it must fail with exactly that message. Rows that fail leave out empty,
  // and it is not compared.
  struct Case {
    // Held by value, so that rows can store the temporary Strict() returns; its view of the
    // alphabet stays valid because the alphabets are namespace-scope constants.
    Base64Encoding encoding;
    // Views built from plain literals end at the first NUL, so a row cannot hold a zero byte this
    // way.
    std::string_view in, out, error;
  };
  // The same inputs run through six encodings, so one text shows how the rules differ. "Zg" fails
  // at 0 when padded, the start of the unfinished quantum, but is "f" when raw. "Zg=" fails at 3
  // when padded, the end of input where a second '=' is due, but at 2 when raw, where '=' is
  // itself the bad byte. "Zh==" is "f" in lenient padded decoding, which drops the low four bits
  // of 'h'; the strict form refuses them at 4 - 2 = 2. A lone "Z" fails everywhere, since six bits
  // make no byte.
  const Case kCases[] = {
      {kBase64Std, "", "", ""},
      {kBase64Std, "Zg==", "f", ""},
      {kBase64Std, "Zg", "", "illegal base64 data at input byte 0"},
      {kBase64Std, "Zm8=", "fo", ""},
      {kBase64Std, "Zm8", "", "illegal base64 data at input byte 0"},
      {kBase64Std, "Zm9v", "foo", ""},
      {kBase64Std, "Zm9vYg==", "foob", ""},
      {kBase64Std, "Zm9vYmE=", "fooba", ""},
      {kBase64Std, "Zm9vYmFy", "foobar", ""},
      {kBase64Std, "Zh==", "f", ""},
      {kBase64Std, "Zm9=", "fo", ""},
      {kBase64Std, "Zh", "", "illegal base64 data at input byte 0"},
      {kBase64Std, "Zm9", "", "illegal base64 data at input byte 0"},
      {kBase64Std, "Zg=", "", "illegal base64 data at input byte 3"},
      {kBase64Std, "Z===", "", "illegal base64 data at input byte 1"},
      {kBase64Std, "Zg==Zg==", "", "illegal base64 data at input byte 4"},
      {kBase64Std, "Zg==\n", "f", ""},
      {kBase64Std, "Zm\r\n9v", "foo", ""},
      {kBase64Std, "Zg\n=\n=", "f", ""},
      {kBase64Std, "Zm9v!", "", "illegal base64 data at input byte 4"},
      {kBase64Std, "+/+/", "\xfb\xff\xbf", ""},
      {kBase64Std, "-_-_", "", "illegal base64 data at input byte 0"},
      {kBase64Std, "Z", "", "illegal base64 data at input byte 0"},
      {kBase64Std, "Zg===", "", "illegal base64 data at input byte 4"},
      {kBase64Std, "====", "", "illegal base64 data at input byte 0"},
      {kBase64Std, "Zm9vYmFy\n", "foobar", ""},
      {kBase64Std, "ab=c", "", "illegal base64 data at input byte 2"},
      {kBase64Std, "Zg==x", "", "illegal base64 data at input byte 4"},
      {kBase64Url, "", "", ""},
      {kBase64Url, "Zg==", "f", ""},
      {kBase64Url, "Zg", "", "illegal base64 data at input byte 0"},
      {kBase64Url, "Zm8=", "fo", ""},
      {kBase64Url, "Zm8", "", "illegal base64 data at input byte 0"},
      {kBase64Url, "Zm9v", "foo", ""},
      {kBase64Url, "Zm9vYg==", "foob", ""},
      {kBase64Url, "Zm9vYmE=", "fooba", ""},
      {kBase64Url, "Zm9vYmFy", "foobar", ""},
      {kBase64Url, "Zh==", "f", ""},
      {kBase64Url, "Zm9=", "fo", ""},
      {kBase64Url, "Zh", "", "illegal base64 data at input byte 0"},
      {kBase64Url, "Zm9", "", "illegal base64 data at input byte 0"},
      {kBase64Url, "Zg=", "", "illegal base64 data at input byte 3"},
      {kBase64Url, "Z===", "", "illegal base64 data at input byte 1"},
      {kBase64Url, "Zg==Zg==", "", "illegal base64 data at input byte 4"},
      {kBase64Url, "Zg==\n", "f", ""},
      {kBase64Url, "Zm\r\n9v", "foo", ""},
      {kBase64Url, "Zg\n=\n=", "f", ""},
      {kBase64Url, "Zm9v!", "", "illegal base64 data at input byte 4"},
      {kBase64Url, "+/+/", "", "illegal base64 data at input byte 0"},
      {kBase64Url, "-_-_", "\xfb\xff\xbf", ""},
      {kBase64Url, "Z", "", "illegal base64 data at input byte 0"},
      {kBase64Url, "Zg===", "", "illegal base64 data at input byte 4"},
      {kBase64Url, "====", "", "illegal base64 data at input byte 0"},
      {kBase64Url, "Zm9vYmFy\n", "foobar", ""},
      {kBase64Url, "ab=c", "", "illegal base64 data at input byte 2"},
      {kBase64Url, "Zg==x", "", "illegal base64 data at input byte 4"},
      {kBase64RawStd, "", "", ""},
      {kBase64RawStd, "Zg==", "", "illegal base64 data at input byte 2"},
      {kBase64RawStd, "Zg", "f", ""},
      {kBase64RawStd, "Zm8=", "", "illegal base64 data at input byte 3"},
      {kBase64RawStd, "Zm8", "fo", ""},
      {kBase64RawStd, "Zm9v", "foo", ""},
      {kBase64RawStd, "Zm9vYg==", "", "illegal base64 data at input byte 6"},
      {kBase64RawStd, "Zm9vYmE=", "", "illegal base64 data at input byte 7"},
      {kBase64RawStd, "Zm9vYmFy", "foobar", ""},
      {kBase64RawStd, "Zh==", "", "illegal base64 data at input byte 2"},
      {kBase64RawStd, "Zm9=", "", "illegal base64 data at input byte 3"},
      {kBase64RawStd, "Zh", "f", ""},
      {kBase64RawStd, "Zm9", "fo", ""},
      {kBase64RawStd, "Zg=", "", "illegal base64 data at input byte 2"},
      {kBase64RawStd, "Z===", "", "illegal base64 data at input byte 1"},
      {kBase64RawStd, "Zg==Zg==", "", "illegal base64 data at input byte 2"},
      {kBase64RawStd, "Zg==\n", "", "illegal base64 data at input byte 2"},
      {kBase64RawStd, "Zm\r\n9v", "foo", ""},
      {kBase64RawStd, "Zg\n=\n=", "", "illegal base64 data at input byte 3"},
      {kBase64RawStd, "Zm9v!", "", "illegal base64 data at input byte 4"},
      {kBase64RawStd, "+/+/", "\xfb\xff\xbf", ""},
      {kBase64RawStd, "-_-_", "", "illegal base64 data at input byte 0"},
      {kBase64RawStd, "Z", "", "illegal base64 data at input byte 0"},
      {kBase64RawStd, "Zg===", "", "illegal base64 data at input byte 2"},
      {kBase64RawStd, "====", "", "illegal base64 data at input byte 0"},
      {kBase64RawStd, "Zm9vYmFy\n", "foobar", ""},
      {kBase64RawStd, "ab=c", "", "illegal base64 data at input byte 2"},
      {kBase64RawStd, "Zg==x", "", "illegal base64 data at input byte 2"},
      {kBase64RawUrl, "", "", ""},
      {kBase64RawUrl, "Zg==", "", "illegal base64 data at input byte 2"},
      {kBase64RawUrl, "Zg", "f", ""},
      {kBase64RawUrl, "Zm8=", "", "illegal base64 data at input byte 3"},
      {kBase64RawUrl, "Zm8", "fo", ""},
      {kBase64RawUrl, "Zm9v", "foo", ""},
      {kBase64RawUrl, "Zm9vYg==", "", "illegal base64 data at input byte 6"},
      {kBase64RawUrl, "Zm9vYmE=", "", "illegal base64 data at input byte 7"},
      {kBase64RawUrl, "Zm9vYmFy", "foobar", ""},
      {kBase64RawUrl, "Zh==", "", "illegal base64 data at input byte 2"},
      {kBase64RawUrl, "Zm9=", "", "illegal base64 data at input byte 3"},
      {kBase64RawUrl, "Zh", "f", ""},
      {kBase64RawUrl, "Zm9", "fo", ""},
      {kBase64RawUrl, "Zg=", "", "illegal base64 data at input byte 2"},
      {kBase64RawUrl, "Z===", "", "illegal base64 data at input byte 1"},
      {kBase64RawUrl, "Zg==Zg==", "", "illegal base64 data at input byte 2"},
      {kBase64RawUrl, "Zg==\n", "", "illegal base64 data at input byte 2"},
      {kBase64RawUrl, "Zm\r\n9v", "foo", ""},
      {kBase64RawUrl, "Zg\n=\n=", "", "illegal base64 data at input byte 3"},
      {kBase64RawUrl, "Zm9v!", "", "illegal base64 data at input byte 4"},
      {kBase64RawUrl, "+/+/", "", "illegal base64 data at input byte 0"},
      {kBase64RawUrl, "-_-_", "\xfb\xff\xbf", ""},
      {kBase64RawUrl, "Z", "", "illegal base64 data at input byte 0"},
      {kBase64RawUrl, "Zg===", "", "illegal base64 data at input byte 2"},
      {kBase64RawUrl, "====", "", "illegal base64 data at input byte 0"},
      {kBase64RawUrl, "Zm9vYmFy\n", "foobar", ""},
      {kBase64RawUrl, "ab=c", "", "illegal base64 data at input byte 2"},
      {kBase64RawUrl, "Zg==x", "", "illegal base64 data at input byte 2"},
      {kBase64Std.Strict(), "", "", ""},
      {kBase64Std.Strict(), "Zg==", "f", ""},
      {kBase64Std.Strict(), "Zg", "", "illegal base64 data at input byte 0"},
      {kBase64Std.Strict(), "Zm8=", "fo", ""},
      {kBase64Std.Strict(), "Zm8", "", "illegal base64 data at input byte 0"},
      {kBase64Std.Strict(), "Zm9v", "foo", ""},
      {kBase64Std.Strict(), "Zm9vYg==", "foob", ""},
      {kBase64Std.Strict(), "Zm9vYmE=", "fooba", ""},
      {kBase64Std.Strict(), "Zm9vYmFy", "foobar", ""},
      {kBase64Std.Strict(), "Zh==", "", "illegal base64 data at input byte 2"},
      {kBase64Std.Strict(), "Zm9=", "", "illegal base64 data at input byte 3"},
      {kBase64Std.Strict(), "Zh", "", "illegal base64 data at input byte 0"},
      {kBase64Std.Strict(), "Zm9", "", "illegal base64 data at input byte 0"},
      {kBase64Std.Strict(), "Zg=", "", "illegal base64 data at input byte 3"},
      {kBase64Std.Strict(), "Z===", "", "illegal base64 data at input byte 1"},
      {kBase64Std.Strict(), "Zg==Zg==", "", "illegal base64 data at input byte 4"},
      {kBase64Std.Strict(), "Zg==\n", "f", ""},
      {kBase64Std.Strict(), "Zm\r\n9v", "foo", ""},
      {kBase64Std.Strict(), "Zg\n=\n=", "f", ""},
      {kBase64Std.Strict(), "Zm9v!", "", "illegal base64 data at input byte 4"},
      {kBase64Std.Strict(), "+/+/", "\xfb\xff\xbf", ""},
      {kBase64Std.Strict(), "-_-_", "", "illegal base64 data at input byte 0"},
      {kBase64Std.Strict(), "Z", "", "illegal base64 data at input byte 0"},
      {kBase64Std.Strict(), "Zg===", "", "illegal base64 data at input byte 4"},
      {kBase64Std.Strict(), "====", "", "illegal base64 data at input byte 0"},
      {kBase64Std.Strict(), "Zm9vYmFy\n", "foobar", ""},
      {kBase64Std.Strict(), "ab=c", "", "illegal base64 data at input byte 2"},
      {kBase64Std.Strict(), "Zg==x", "", "illegal base64 data at input byte 4"},
      {kBase64RawStd.Strict(), "", "", ""},
      {kBase64RawStd.Strict(), "Zg==", "", "illegal base64 data at input byte 2"},
      {kBase64RawStd.Strict(), "Zg", "f", ""},
      {kBase64RawStd.Strict(), "Zm8=", "", "illegal base64 data at input byte 3"},
      {kBase64RawStd.Strict(), "Zm8", "fo", ""},
      {kBase64RawStd.Strict(), "Zm9v", "foo", ""},
      {kBase64RawStd.Strict(), "Zm9vYg==", "", "illegal base64 data at input byte 6"},
      {kBase64RawStd.Strict(), "Zm9vYmE=", "", "illegal base64 data at input byte 7"},
      {kBase64RawStd.Strict(), "Zm9vYmFy", "foobar", ""},
      {kBase64RawStd.Strict(), "Zh==", "", "illegal base64 data at input byte 2"},
      {kBase64RawStd.Strict(), "Zm9=", "", "illegal base64 data at input byte 3"},
      {kBase64RawStd.Strict(), "Zh", "", "illegal base64 data at input byte 0"},
      {kBase64RawStd.Strict(), "Zm9", "", "illegal base64 data at input byte 2"},
      {kBase64RawStd.Strict(), "Zg=", "", "illegal base64 data at input byte 2"},
      {kBase64RawStd.Strict(), "Z===", "", "illegal base64 data at input byte 1"},
      {kBase64RawStd.Strict(), "Zg==Zg==", "", "illegal base64 data at input byte 2"},
      {kBase64RawStd.Strict(), "Zg==\n", "", "illegal base64 data at input byte 2"},
      {kBase64RawStd.Strict(), "Zm\r\n9v", "foo", ""},
      {kBase64RawStd.Strict(), "Zg\n=\n=", "", "illegal base64 data at input byte 3"},
      {kBase64RawStd.Strict(), "Zm9v!", "", "illegal base64 data at input byte 4"},
      {kBase64RawStd.Strict(), "+/+/", "\xfb\xff\xbf", ""},
      {kBase64RawStd.Strict(), "-_-_", "", "illegal base64 data at input byte 0"},
      {kBase64RawStd.Strict(), "Z", "", "illegal base64 data at input byte 0"},
      {kBase64RawStd.Strict(), "Zg===", "", "illegal base64 data at input byte 2"},
      {kBase64RawStd.Strict(), "====", "", "illegal base64 data at input byte 0"},
      {kBase64RawStd.Strict(), "Zm9vYmFy\n", "foobar", ""},
      {kBase64RawStd.Strict(), "ab=c", "", "illegal base64 data at input byte 2"},
      {kBase64RawStd.Strict(), "Zg==x", "", "illegal base64 data at input byte 2"},
  };
  for (const Case& c : kCases) {
    // Going through Decode tests its sizing and trimming of the string too: padded "Zg==" gets
    // room for three bytes and must come back as one.
    auto got = c.encoding.Decode(c.in);
    if (c.error.empty()) {
      // An assertion that ends the test, because the next line dereferences got. The streamed text
      // is evaluated only on failure, so error() is called here only when there is no value.
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, c.out) << c.in;
    } else {
      // The reverse guard: *got is streamed only when a value came back unexpectedly, and error()
      // is read below only once failure is certain.
      ASSERT_FALSE(got.has_value()) << c.in << " gave " << *got;
      // The whole message is compared, so the table fixes both the offset and the wording that
      // Corrupt formats.
      EXPECT_EQ(got.error().message(), c.error) << c.in;
    }
  }
}

// Longer than one group, so that whole groups take the fast path and a newline, padding or a bad
// byte sends one quantum the careful way, after which the fast path resumes. From Go 1.19.
TEST(Base64Test, DecodesLongInputAsGo) {
  struct Case {
    Base64Encoding encoding;
    std::string_view in, out, error;
  };
  // In the first input the fast path takes bytes 0-7, the careful way takes the newline at 8 with
  // the quantum 9-12, the fast path resumes for 13-20, the careful way passes "\r\n" with 23-26,
  // and '!' is found at 27: newlines count in the offset. They also leave later groups starting
  // off multiples of four. The truncated input of 27 characters fails at 24 when padded, the start
  // of its last quantum, but at 26 in raw strict decoding, its last character, because '9' leaves
  // a non-zero bit.
  const Case kCases[] = {
      {kBase64Std, "Zm9vYmFy\nZm9vYmFyZm9v\r\nYmFy!Zm9v", "",
       "illegal base64 data at input byte 27"},
      {kBase64Std, "Zm9v\nYmFyZm9vYmFy\nZm9vYmE=", "foobarfoobarfooba", ""},
      {kBase64Std, "Zm9v\nYmFyZm9vYmFy\nZm9vYmE=Zm9v", "", "illegal base64 data at input byte 26"},
      {kBase64Std, "Zm9vYm\nFyZm9vYmFyZm9vYmFyZg=\n=", "foobarfoobarfoobarf", ""},
      {kBase64Std, "Zm9vYmFyZm9vYmFyZm9vYmFyZh==", "foobarfoobarfoobarf", ""},
      {kBase64Std, "Zm9vYmFyZm9vYmFyZm9vYmFyZm9", "", "illegal base64 data at input byte 24"},
      {kBase64RawStd, "Zm9vYmFy\nZm9vYmFyZm9v\r\nYmFy!Zm9v", "",
       "illegal base64 data at input byte 27"},
      {kBase64RawStd, "Zm9v\nYmFyZm9vYmFy\nZm9vYmE=", "", "illegal base64 data at input byte 25"},
      {kBase64RawStd, "Zm9v\nYmFyZm9vYmFy\nZm9vYmE=Zm9v", "",
       "illegal base64 data at input byte 25"},
      {kBase64RawStd, "Zm9vYm\nFyZm9vYmFyZm9vYmFyZg=\n=", "",
       "illegal base64 data at input byte 27"},
      {kBase64RawStd, "Zm9vYmFyZm9vYmFyZm9vYmFyZh==", "", "illegal base64 data at input byte 26"},
      {kBase64RawStd, "Zm9vYmFyZm9vYmFyZm9vYmFyZm9", "foobarfoobarfoobarfo", ""},
      {kBase64Std.Strict(), "Zm9vYmFy\nZm9vYmFyZm9v\r\nYmFy!Zm9v", "",
       "illegal base64 data at input byte 27"},
      {kBase64Std.Strict(), "Zm9v\nYmFyZm9vYmFy\nZm9vYmE=", "foobarfoobarfooba", ""},
      {kBase64Std.Strict(), "Zm9v\nYmFyZm9vYmFy\nZm9vYmE=Zm9v", "",
       "illegal base64 data at input byte 26"},
      {kBase64Std.Strict(), "Zm9vYm\nFyZm9vYmFyZm9vYmFyZg=\n=", "foobarfoobarfoobarf", ""},
      {kBase64Std.Strict(), "Zm9vYmFyZm9vYmFyZm9vYmFyZh==", "",
       "illegal base64 data at input byte 26"},
      {kBase64Std.Strict(), "Zm9vYmFyZm9vYmFyZm9vYmFyZm9", "",
       "illegal base64 data at input byte 24"},
      {kBase64RawStd.Strict(), "Zm9vYmFy\nZm9vYmFyZm9v\r\nYmFy!Zm9v", "",
       "illegal base64 data at input byte 27"},
      {kBase64RawStd.Strict(), "Zm9v\nYmFyZm9vYmFy\nZm9vYmE=", "",
       "illegal base64 data at input byte 25"},
      {kBase64RawStd.Strict(), "Zm9v\nYmFyZm9vYmFy\nZm9vYmE=Zm9v", "",
       "illegal base64 data at input byte 25"},
      {kBase64RawStd.Strict(), "Zm9vYm\nFyZm9vYmFyZm9vYmFyZg=\n=", "",
       "illegal base64 data at input byte 27"},
      {kBase64RawStd.Strict(), "Zm9vYmFyZm9vYmFyZm9vYmFyZh==", "",
       "illegal base64 data at input byte 26"},
      {kBase64RawStd.Strict(), "Zm9vYmFyZm9vYmFyZm9vYmFyZm9", "",
       "illegal base64 data at input byte 26"},
  };
  for (const Case& c : kCases) {
    auto got = c.encoding.Decode(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
      // The full output is compared, so a group dropped or written twice where the two loops hand
      // over would show.
      EXPECT_EQ(*got, c.out) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in << " gave " << *got;
      EXPECT_EQ(got.error().message(), c.error) << c.in;
    }
  }
}

TEST(Base64Test, RoundTripsEveryLength) {
  std::string data;
  // Sizes 0 to 69 pass through each remainder of three many times. data.size() equals i at the
  // check, so the i in a failure message is the length.
  for (int i = 0; i < 70; ++i) {
    for (const Base64Encoding& encoding : {kBase64Std, kBase64Url, kBase64RawStd, kBase64RawUrl}) {
      // Strict decoding makes this a check on the encoder as well: it must leave the unused bits
      // of the last character zero, or the round trip fails.
      EXPECT_EQ(encoding.Strict().Decode(encoding.Encode(data)).value(), data) << i;
    }
    // Bytes step by 37 and wrap at 256: 11, 48, 85 and so on, the eighth being 270 - 256 = 14. As
    // 37 is odd, no value repeats within these lengths, and bytes from 0x80 up, the first being
    // 159, exercise the casts to unsigned.
    data += static_cast<char>(i * 37 + 11);
  }
}

}  // namespace
}  // namespace pelmor::base
