/*
 * Builds both sign-in addresses from one shared query, so they carry the same code and state and
 * differ only in the page and, for the front page, one extra parameter.
 */
#include "agent/hass/sign_in_url.h"

#include "base/base64.h"
#include "base/json.h"

namespace pelmor::hass {
namespace {

// The keys in the order the front end's own state carries them.
struct CallbackState {
  std::string hass_url;
  std::string client_id;
};
PELMOR_JSON_FIELDS(CallbackState, (hass_url, "hassUrl"), (client_id, "clientId"));

}  // namespace

http::Values CallbackQuery(const std::string& origin, const std::string& code) {
  http::Values query;
  query.Set("auth_callback", "1");
  query.Set("code", code);
  // The client ID is the origin plus a slash, so the origin is expected without one at its end.
  // Encode later escapes the base64 padding, = becoming %3D.
  query.Set("state",
            base::kBase64Std.Encode(*base::EncodeJson(CallbackState{origin, origin + "/"})));
  return query;
}

std::string OnboardingURL(const std::string& origin, const std::string& code) {
  return origin + "/onboarding.html?" + CallbackQuery(origin, code).Encode();
}

std::string LoginURL(const std::string& origin, const std::string& code) {
  http::Values query = CallbackQuery(origin, code);
  query.Set("storeToken", "true");
  return origin + "/?" + query.Encode();
}

}  // namespace pelmor::hass
