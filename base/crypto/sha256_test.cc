/*
 * Checks both ways of hashing against one table of published answers, from the empty message to a
 * million bytes.
 */
#include "base/crypto/sha256.h"

#include <gtest/gtest.h>

#include "base/crypto/hex.h"

namespace pelmor::crypto {
namespace {

// FIPS 180-2 examples.
struct Vector {
  std::string data;
  std::string_view digest;
};

std::vector<Vector> Vectors() {
  return {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
}

TEST(Sha256Test, OneShotKnownAnswers) {
  for (const Vector& v : Vectors()) EXPECT_EQ(HexEncode(Sha256(v.data)), v.digest);
}

TEST(Sha256Test, StreamingMatchesOneShotAndRestarts) {
  // One hasher serves all vectors, so state left over by Finish would spoil the next digest.
  Sha256Hasher hasher;
  for (const Vector& v : Vectors()) {
    // Uneven pieces, so that block boundaries fall inside a piece.
    for (size_t at = 0, step = 1; at < v.data.size(); at += step, step = step * 3 + 1) {
      // The 56-byte vector goes in as 1, 4, 13 and 38 bytes, substr clipping the last piece; the
      // empty vector reaches Finish without an Update.
      hasher.Update(std::string_view(v.data).substr(at, step));
    }
    EXPECT_EQ(HexEncode(hasher.Finish()), v.digest);
  }
}

}  // namespace
}  // namespace pelmor::crypto
