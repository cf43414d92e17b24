// The name service's client refusing bases that are not https (its exchanges with the name
// service are nesk_peer_linux_test.cc).
#include "agent/cloud/nesk.h"

#include <gtest/gtest.h>

namespace pelmor::cloud {
namespace {

TEST(NeskTest, RefusesBasesThatAreNotHttps) {
  auto c = NewNesk("https://api.example", "http://worker.example");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "http://worker.example is not https");
}

}  // namespace
}  // namespace pelmor::cloud
