/*
 * Checks the sign-in addresses in two ways: as whole strings against fixed bytes, which pins the
 * parameter order and the escaping, and through the state decoded back to its JSON. The fixed
 * states are already query-escaped, so they are joined into the wanted addresses as they stand.
 */
#include "agent/hass/sign_in_url.h"

#include "base/base64.h"
#include "gtest/gtest.h"

namespace pelmor::hass {
namespace {

struct UrlCase {
  std::string origin, code, onboarding, login;
};

// The bytes Go's net/url, encoding/json and encoding/base64 give for the same parameters.
TEST(SignInUrlTest, AddressesAsGoWritesThem) {
  const std::string local_state =
      "eyJoYXNzVXJsIjoiaHR0cDovL3BlbG1vci1ob21lLWFzc2lzdGFudC5sb2NhbCIsImNsaWVudElkIjoiaHR0cDov"
      "L3BlbG1vci1ob21lLWFzc2lzdGFudC5sb2NhbC8ifQ%3D%3D";
  const std::string remote_state =
      "eyJoYXNzVXJsIjoiaHR0cHM6Ly9ob21lLWFzc2lzdGFudC5vYWstNy5wZWxtb3IuZXhhbXBsZSIsImNsaWVudElk"
      "IjoiaHR0cHM6Ly9ob21lLWFzc2lzdGFudC5vYWstNy5wZWxtb3IuZXhhbXBsZS8ifQ%3D%3D";
  // Belongs to the origin with <, & and > in it. This one needs no base64 padding, so it has no
  // %3D at its end as the other two have.
  const std::string odd_state =
      "eyJoYXNzVXJsIjoiaHR0cDovL2hcdTAwM2NcdTAwMjZcdTAwM2UiLCJjbGllbnRJZCI6Imh0dHA6Ly9oXHUwMDNj"
      "XHUwMDI2XHUwMDNlLyJ9";
  // The first code is made of characters a query must escape: / + = ? & become %2F %2B %3D %3F
  // %26, while the blank in the last code becomes +. The origin in front of the path stays
  // unescaped.
  const std::vector<UrlCase> cases = {
      {"http://pelmor-home-assistant.local", "c0de/+=?&",
       "http://pelmor-home-assistant.local/onboarding.html?auth_callback=1&code=c0de%2F%2B%3D%3F%"
       "26&state=" +
           local_state,
       "http://pelmor-home-assistant.local/?auth_callback=1&code=c0de%2F%2B%3D%3F%26&state=" +
           local_state + "&storeToken=true"},
      {"https://home-assistant.oak-7.pelmor.example", "abc",
       "https://home-assistant.oak-7.pelmor.example/onboarding.html?auth_callback=1&code=abc&"
       "state=" +
           remote_state,
       "https://home-assistant.oak-7.pelmor.example/?auth_callback=1&code=abc&state=" +
           remote_state + "&storeToken=true"},
      {"http://h<&>", "x y",
       "http://h<&>/onboarding.html?auth_callback=1&code=x+y&state=" + odd_state,
       "http://h<&>/?auth_callback=1&code=x+y&state=" + odd_state + "&storeToken=true"},
  };
  for (const UrlCase& c : cases) {
    EXPECT_EQ(OnboardingURL(c.origin, c.code), c.onboarding) << c.origin;
    EXPECT_EQ(LoginURL(c.origin, c.code), c.login) << c.origin;
  }
}

TEST(SignInUrlTest, StateDecodesToTheOriginAndItsClientId) {
  const http::Values query = CallbackQuery("https://ha.example", "k");
  EXPECT_EQ(query.Get("auth_callback"), "1");
  EXPECT_EQ(query.Get("code"), "k");
  // LoginURL adds storeToken to its own copy of the query, so the shared part must not have it.
  EXPECT_FALSE(query.Has("storeToken"));
  base::Result<std::string> state = base::kBase64Std.Decode(query.Get("state"));
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, R"({"hassUrl":"https://ha.example","clientId":"https://ha.example/"})");
}

}  // namespace
}  // namespace pelmor::hass
