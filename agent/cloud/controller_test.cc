// The controller's client refusing bases a token must not travel to (its exchanges with the
// maker's controller are controller_peer_linux_test.cc).
#include "agent/cloud/controller.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace pelmor::cloud {
namespace {

TEST(ControllerTest, RefusesBasesThatAreNotHttps) {
  const std::pair<std::string, bool> cases[] = {
      {"https://controller.example/", true},
      {"http://127.0.0.1:8080", true},
      {"http://[::1]:80/", true},
      {"http://localhost:1/x", true},
      {"http://controller.example", false},
      {"http://10.0.0.1", false},
      {"ftp://127.0.0.1", false},
      {"controller.example", false},
      {"https://", false},
  };
  for (const auto& [base, ok] : cases) {
    auto client = NewHTTP(base, "t");
    EXPECT_EQ(client.has_value(), ok) << base;
    if (!ok && !client) {
      EXPECT_EQ(client.error().message(), base + " is not https");
    }
  }
}

}  // namespace
}  // namespace pelmor::cloud
