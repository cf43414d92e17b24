/*
 * Checks SendWish against a running wish counter, both by the requests it recorded and by the
 * error text returned. The path given to Base picks the reply and stays in front of /v1/wish.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/cloud/wish.h"
#include "testing/peer.h"
#include "testing/wish_counter.h"

namespace pelmor::cloud {
namespace {

class WishPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto s = counter_.Start(); !s) PELMOR_SKIP_WITHOUT_PEER(s.error().message());
  }
  testing::WishCounter counter_;
};

TEST_F(WishPeerTest, PostsTheFormWithoutCredentials) {
  auto sent = SendWish(base::Context::Background(), counter_.Base("/ok//"), {"mealie", "ab12"});
  ASSERT_TRUE(sent) << sent.error().message();
  // The empty voter must leave no voter field, and the space and & must be escaped to keep app a
  // single value.
  auto alone = SendWish(base::Context::Background(), counter_.Base("/ok"), {"pi hole&x", ""});
  ASSERT_TRUE(alone) << alone.error().message();
  EXPECT_THAT(
      counter_.Requests(),
      ::testing::ElementsAre(
          R"(["/ok/v1/wish", "application/x-www-form-urlencoded", null, "app=mealie&voter=ab12"])",
          R"(["/ok/v1/wish", "application/x-www-form-urlencoded", null, "app=pi+hole%26x"])"));
}

TEST_F(WishPeerTest, RefusalTexts) {
  // The /long row expects exactly 2048 letters, the most that is kept of a refused body.
  const std::pair<std::string, std::string> cases[] = {
      {"/fail", "wish: HTTP 500: 500 Internal Server Error"},
      {"/busy", "wish: HTTP 429: one wish a minute, please"},
      {"/long", "wish: HTTP 502: " + std::string(2048, 'x')},
  };
  for (const auto& [mode, want] : cases) {
    auto got = SendWish(base::Context::Background(), counter_.Base(mode), {"mealie", "v"});
    ASSERT_FALSE(got) << mode;
    EXPECT_EQ(got.error().message(), want);
  }
}

}  // namespace
}  // namespace pelmor::cloud
