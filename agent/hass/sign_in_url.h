// The addresses in Home Assistant to which the dashboard sends a browser with an auth code, so
// that Home Assistant's front end finishes the sign-in by itself.
#pragma once

#include <string>

#include "base/http/url.h"

namespace pelmor::hass {

// "auth_callback", "code", and "state": the base64 of {"hassUrl":origin,"clientId":origin/}.
http::Values CallbackQuery(const std::string& origin, const std::string& code);
// The onboarding page, which goes on signed in.
std::string OnboardingURL(const std::string& origin, const std::string& code);
// The front page, which also keeps the token ("storeToken").
std::string LoginURL(const std::string& origin, const std::string& code);

}  // namespace pelmor::hass
