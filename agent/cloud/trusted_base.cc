/*
 * Decides from scheme and host whether a base URL is acceptable, and returns client options that
 * hold redirects to a matching rule.
 */
#include "agent/cloud/trusted_base.h"

#include <string>

#include "base/http/url.h"
#include "base/inet.h"

namespace pelmor::cloud {
namespace {

bool loopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace

base::Result<http::ClientOptions> trustedBase(std::string_view base, std::string_view ca_file) {
  base::Result<http::Url> url = http::ParseUrl(base);
  http::ClientOptions options;
  options.ca_file = std::string(ca_file);
  if (url && url->scheme == "https" && !url->Hostname().empty()) {
    options.https_only = true;
    return options;
  }
  if (url && url->scheme == "http" && loopbackHost(url->Hostname())) {
    options.follow_redirects = false;
    return options;
  }
  // A URL that does not parse ends here too, as does https with an empty host.
  return base::Fail(base::Errorf("{} is not https", base));
}

}  // namespace pelmor::cloud
