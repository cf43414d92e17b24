#include "base/crypto/pem.h"

#include <gtest/gtest.h>

namespace pelmor::crypto {
namespace {

struct Expected {
  std::string_view type;
  std::string_view bytes;
  size_t headers;
};

// Inputs and results taken from Go 1.19's pem.Decode, called until it finds no further block.
TEST(PemTest, DecodesAsGo) {
  struct Case {
    std::string_view in;
    std::vector<Expected> blocks;
  };
  const Case kCases[] = {
      {"-----BEGIN A-----\nAQID\n-----END A-----\n", {{"A", "\x01\x02\x03", 0}}},
      {"junk\n-----BEGIN A-----\nAQID\n-----END A-----\ncomment\n-----BEGIN B-----\nBAUG\n-----END "
       "B-----",
       {{"A", "\x01\x02\x03", 0}, {"B", "\x04\x05\x06", 0}}},
      {"-----BEGIN A-----\r\nAQ\r\nID\r\n-----END A-----\r\n", {{"A", "\x01\x02\x03", 0}}},
      {"-----BEGIN A-----\nProc-Type: 4,ENCRYPTED\nK :  v \n\nAQID\n-----END A-----\n",
       {{"A", "\x01\x02\x03", 2}}},
      {"-----BEGIN A-----\nA!ID\n-----END A-----\n-----BEGIN B-----\nBAUG\n-----END B-----\n",
       {{"B", "\x04\x05\x06", 0}}},
      {"-----BEGIN A-----\nAQID\n-----END B-----\n-----BEGIN C-----\nBAUG\n-----END C-----\n",
       {{"C", "\x04\x05\x06", 0}}},
      {"-----BEGIN A-----\n-----END A-----\n", {{"A", "", 0}}},
      {"-----BEGIN A-----\nAQ ID\t\n-----END A----- x\n-----BEGIN C-----\nBAUG\n-----END C-----  "
       "\n",
       {{"C", "\x04\x05\x06", 0}}},
      {"-----BEGIN A-----\nAQID\n", {}},
      {"x-----BEGIN A-----\nAQID\n-----END A-----\n", {}},
  };
  for (const Case& c : kCases) {
    std::vector<PemBlock> got = DecodePem(c.in);
    ASSERT_EQ(got.size(), c.blocks.size()) << c.in;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].type, c.blocks[i].type) << c.in;
      EXPECT_EQ(got[i].bytes, c.blocks[i].bytes) << c.in;
      EXPECT_EQ(got[i].headers.size(), c.blocks[i].headers) << c.in;
    }
  }
}

TEST(PemTest, HeadersAreTrimmed) {
  auto blocks =
      DecodePem("-----BEGIN A-----\nProc-Type: 4,ENCRYPTED\nK :  v \n\nAQID\n-----END A-----\n");
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].headers.at("Proc-Type"), "4,ENCRYPTED");
  EXPECT_EQ(blocks[0].headers.at("K"), "v");
}

TEST(PemTest, EncodesLinesOf64AndReadsBack) {
  std::string body(100, '\x5a');
  std::string text = EncodePem("TEST BLOCK", body);
  EXPECT_TRUE(text.starts_with("-----BEGIN TEST BLOCK-----\n"));
  EXPECT_TRUE(text.ends_with("\n-----END TEST BLOCK-----\n"));
  // 100 bytes are 136 base64 characters: lines of 64, 64 and 8.
  size_t first_line_end = text.find('\n', text.find('\n') + 1);
  EXPECT_EQ(first_line_end - text.find('\n') - 1, 64u);
  auto blocks = DecodePem(text);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].type, "TEST BLOCK");
  EXPECT_EQ(blocks[0].bytes, body);
}

}  // namespace
}  // namespace pelmor::crypto
