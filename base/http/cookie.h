// Cookies as Go's net/http writes and reads them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace pelmor::http {

class Header;

enum class SameSite { kUnset, kDefault, kLax, kStrict, kNone };

struct Cookie {
  std::string name;
  std::string value;
  std::string path;
  std::string domain;
  base::Time expires = base::kZeroTime;  // zero: no Expires attribute
  // > 0: Max-Age=n; < 0: "Max-Age=0" (delete now); 0: no attribute.
  int max_age = 0;
  bool http_only = false;
  bool secure = false;
  SameSite same_site = SameSite::kUnset;

  // Go's Cookie.String, the Set-Cookie value; "" when the name is not a valid token. Invalid
  // bytes are dropped from value and path, and an invalid domain is left out.
  std::string String() const;
};

// The cookies of a request's Cookie headers, as Go's Request.Cookies; pairs with an invalid
// name or value are skipped.
std::vector<Cookie> ReadCookies(const Header& header);
std::optional<Cookie> ReadCookie(const Header& header, std::string_view name);

// Adds the cookie as a Set-Cookie field, as Go's http.SetCookie (nothing for an invalid name).
void SetCookie(Header& header, const Cookie& cookie);

}  // namespace pelmor::http
