/*
 * Judges a request by its headers alone: Sec-Fetch-Site settles it when present, and Origin is
 * compared with the host otherwise.
 */
#include "dashboard/same_origin.h"

#include "base/http/header.h"

namespace pelmor::dashboard {

bool FromOwnPage(const http::Request& request) {
  if (request.header.Has("Sec-Fetch-Site")) {
    const std::string site = request.header.Get("Sec-Fetch-Site");
    return site == "same-origin" || site == "none";
  }
  if (!request.header.Has("Origin")) return true;
  const std::string origin = request.header.Get("Origin");
  const size_t scheme = origin.find("://");
  if (scheme == std::string::npos) return false;  // "null" among them
  const std::string_view authority = std::string_view(origin).substr(scheme + 3);
  return !authority.empty() && authority.find('/') == std::string_view::npos &&
         http::EqualFold(authority, request.host);
}

}  // namespace pelmor::dashboard
