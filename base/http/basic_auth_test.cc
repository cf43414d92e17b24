/*
 * Runs BasicAuth over a table of Authorization headers and checks which ones yield credentials,
 * and with what user and password. A null header stands for a request without the field.
 */
#include "base/http/basic_auth.h"

#include <gtest/gtest.h>

namespace pelmor::http {
namespace {

// Cases and answers from Go 1.19's Request.BasicAuth.
TEST(BasicAuthTest, ReadsTheHeaderAsGoDoes) {
  struct Case {
    const char* header;
    bool ok;
    const char* user;
    const char* password;
  };
  // The scheme matches in any case but takes exactly one space after it. The first colon splits
  // the pair, so "p:q" stays whole.
  const Case cases[] = {
      {"Basic cGVsbW9yOnMzY3JldA==", true, "pelmor", "s3cret"},
      {"basic cGVsbW9yOnMzY3JldA==", true, "pelmor", "s3cret"},
      {"BASIC cGVsbW9yOnMzY3JldA==", true, "pelmor", "s3cret"},
      {"Basic  cGVsbW9yOnMzY3JldA==", false, "", ""},
      {"Basic cGVsbW9yOnMzY3JldA", false, "", ""},  // unpadded
      {"Basic bm9jb2xvbg==", false, "", ""},        // "nocolon"
      {"Basic OnBhc3M=", true, "", "pass"},
      {"Basic dTpwOnE=", true, "u", "p:q"},
      {"Bearer x", false, "", ""},
      {"Basic", false, "", ""},
      {nullptr, false, "", ""},
  };
  for (const Case& c : cases) {
    Request request = Request::Make("GET", "/");
    if (c.header != nullptr) request.header.Set("Authorization", c.header);
    std::optional<BasicCredentials> got = BasicAuth(request);
    // Ends the test at the first wrong outcome.
    ASSERT_EQ(got.has_value(), c.ok) << (c.header ? c.header : "(none)");
    if (got) {
      EXPECT_EQ(got->user, c.user);
      EXPECT_EQ(got->password, c.password);
    }
  }
}

}  // namespace
}  // namespace pelmor::http
