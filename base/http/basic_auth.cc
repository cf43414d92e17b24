/*
 * Takes the Authorization header through three checks, scheme prefix, base64 and colon, and
 * returns nullopt at the first that fails.
 */
#include "base/http/basic_auth.h"

#include <string_view>

#include "base/base64.h"
#include "base/http/header.h"

namespace pelmor::http {

std::optional<BasicCredentials> BasicAuth(const Request& request) {
  constexpr std::string_view kScheme = "Basic ";
  std::string header = request.header.Get("Authorization");
  if (header.size() < kScheme.size() ||
      !EqualFold(std::string_view(header).substr(0, kScheme.size()), kScheme)) {
    return std::nullopt;
  }
  base::Result<std::string> decoded =
      base::kBase64Std.Decode(std::string_view(header).substr(kScheme.size()));
  if (!decoded) return std::nullopt;
  size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  // Later colons stay in the password: "a:b:c" gives user "a" and password "b:c". Either part may
  // be empty.
  return BasicCredentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

}  // namespace pelmor::http
