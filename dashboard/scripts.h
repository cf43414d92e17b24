// The two inline scripts of every page and the security header that admits exactly them.
#pragma once

#include <string>
#include <string_view>

namespace pelmor::dashboard {

// Adds the class "dark" to the root element when the browser prefers a dark scheme; runs in the
// head, before the first paint.
std::string_view ThemeScript();

// Shows the sidebar exactly when the viewport is at least 48rem wide; the top bar's button opens
// it on a phone, and a click on its backdrop or Escape returns it to that rule.
std::string_view DrawerScript();

// "script-src 'self' 'sha256-<theme>' 'sha256-<drawer>'; frame-ancestors 'none'": no other
// script runs, and no other site frames the dashboard.
std::string ContentSecurityPolicy();

}  // namespace pelmor::dashboard
