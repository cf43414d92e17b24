/*
 * Pins the JSON text of the name-service requests and a claim status, and decodes two replies.
 */
#include "shared/nesk/wire.h"

#include <gtest/gtest.h>

#include "testing/json_text.h"

namespace pelmor::nesk {
namespace {

using testing::JsonText;

// Expected texts are Go's encoding/json output: byte strings are base64 text, never arrays.
TEST(NeskWire, MatchesGo) {
  // Five bytes leave two in the last base64 group, hence one "="; 250 and 251 bring out the "+"
  // that URL-safe base64 would write as "-".
  EXPECT_EQ(JsonText(ClaimRequest{"oak", "a@b.c", {0, 1, 2, 250, 251}}),
            R"({"flock":"oak","email":"a@b.c","pubkey":"AAEC+vs="})");
  EXPECT_EQ(JsonText(ClaimStatus{"pending", ""}), R"({"state":"pending"})");
  EXPECT_EQ(JsonText(CertRequest{"oak", {0x30, 0x82}, 1700000000, {1}}),
            R"({"flock":"oak","csr":"MII=","ts":1700000000,"sig":"AQ=="})");
  EXPECT_EQ(JsonText(ARequest{"oak", "192.168.1.5", -5, {7, 7}}),
            R"({"name":"oak","ip":"192.168.1.5","ts":-5,"sig":"Bwc="})");
}

TEST(NeskWire, RepliesDecode) {
  // A reply without a reason must decode, leaving that field empty.
  auto st = base::DecodeJson<ClaimStatus>(R"({"state":"registered"})");
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, (ClaimStatus{"registered", ""}));
  auto id = base::DecodeJson<ClaimResponse>(R"({"id":"c/1 2"})");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->id, "c/1 2");
}

}  // namespace
}  // namespace pelmor::nesk
