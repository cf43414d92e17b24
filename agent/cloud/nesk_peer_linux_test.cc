/*
 * Drives the Nesk client against stand_, a local server that replies per path and records what it
 * gets. It serves as both API and worker, so all requests of a test land in one list in the order
 * they were made. Replies are set again between calls to walk through successes, refusals and
 * broken bodies.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/cloud/nesk.h"
#include "testing/maker_stand_in_fixture.h"

namespace pelmor::cloud {
namespace {

using ::testing::HasSubstr;

class NeskPeerTest : public testing::MakerStandInTest {
 protected:
  void SetUp() override {
    MakerStandInTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns only from that function, so it is tested
    // here before stand_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // One slash and three are added; the paths checked below show that both are trimmed.
    auto c = NewNesk(stand_->Base() + "/", stand_->Base() + "///", stand_->CaFile());
    ASSERT_TRUE(c) << c.error().message();
    nesk_ = std::move(*c);
  }
  std::unique_ptr<Nesk> nesk_;
};

TEST_F(NeskPeerTest, ClaimAnswers) {
  const nesk::ClaimRequest req{"oak", "a@b.c", {1, 2, 3}};
  stand_->Answer("/nesk/claim", 200, R"({"id":"c1"})");
  auto ok = nesk_->Claim(ctx_, req);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->first, "c1");
  EXPECT_FALSE(ok->second);

  stand_->Answer("/nesk/claim", 409, R"({"state":"refused","reason":"taken"})");
  auto refused = nesk_->Claim(ctx_, req);
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_EQ(refused->first, "");
  EXPECT_EQ(refused->second, (nesk::ClaimStatus{"refused", "taken"}));

  // In the first row 'n' starts the literal null, so 'o' is the unexpected character. In the
  // second, an empty error member falls back to the trimmed body.
  const std::pair<std::pair<int, std::string>, std::string> failures[] = {
      {{409, "not json"},
       "nesk claim: decode refusal: invalid character 'o' in literal null (expecting 'u')"},
      {{500, R"( {"error":""} )"}, R"(nesk claim: HTTP 500: {"error":""})"},
      {{502, R"({"error":"later"})"}, "nesk claim: HTTP 502: later"},
      {{200, "[]"},
       "nesk claim: decode: json: cannot unmarshal array into Go value of type "
       "ClaimResponse"},
  };
  for (const auto& [answer, want] : failures) {
    stand_->Answer("/nesk/claim", answer.first, answer.second);
    auto got = nesk_->Claim(ctx_, req);
    ASSERT_FALSE(got) << want;
    EXPECT_EQ(got.error().message(), want);
  }
  auto sent = stand_->Requests();
  ASSERT_FALSE(sent.empty());
  // The list also holds the requests of the loop above; sent[0] is the first claim, where the
  // bytes 1, 2, 3 appear as base64 AQID.
  EXPECT_EQ(sent[0].path, "/nesk/claim");
  EXPECT_EQ(sent[0].body, R"({"flock":"oak","email":"a@b.c","pubkey":"AQID"})");
  EXPECT_EQ(sent[0].authorization, "");
}

TEST_F(NeskPeerTest, StatusCertAndAddress) {
  stand_->Answer("/nesk/claim/c1", 200, R"({"state":"pending"})");
  auto st = nesk_->ClaimStatus(ctx_, "c1");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(*st, (nesk::ClaimStatus{"pending", ""}));

  stand_->Answer("/nesk/cert", 200, R"({"cert":"PEM"})");
  auto cert = nesk_->Cert(ctx_, {"oak", {0x30}, 5, {9}});
  ASSERT_TRUE(cert) << cert.error().message();
  EXPECT_EQ(*cert, "PEM");

  stand_->Answer("/a", 200, "");
  ASSERT_TRUE(nesk_->SetA(ctx_, {"oak", "192.168.1.9", 5, {9}}));
  stand_->Answer("/a", 204, "");
  auto a = nesk_->SetA(ctx_, {"oak", "192.168.1.9", 5, {9}});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "nesk address: HTTP 204: 204 No Content");

  auto sent = stand_->Requests();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].path, "/nesk/claim/c1");
  // 0x30 and 9 are single bytes, hence the padded base64 MA== and CQ==.
  EXPECT_EQ(sent[1].body, R"({"flock":"oak","csr":"MA==","ts":5,"sig":"CQ=="})");
  EXPECT_EQ(sent[2].path, "/a");
  EXPECT_EQ(sent[2].body, R"({"name":"oak","ip":"192.168.1.9","ts":5,"sig":"CQ=="})");
}

TEST_F(NeskPeerTest, AChainOverTheCapFails) {
  // The letters alone fill the cap of 1048576 bytes, and the JSON around them goes over it.
  stand_->Answer("/nesk/cert", 200, R"({"cert":")" + std::string(kChainReplyCap, 'A') + R"("})");
  auto cert = nesk_->Cert(ctx_, {"oak", {0x30}, 5, {9}});
  ASSERT_FALSE(cert);
  EXPECT_THAT(cert.error().message(), HasSubstr("reply larger than 1048576 bytes"));
}

}  // namespace
}  // namespace pelmor::cloud
