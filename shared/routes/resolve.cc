/*
 * Puts the app's address into a host-less endpoint and keeps the endpoint's port, path and query.
 * The endpoint is parsed first, so a malformed one is reported even when the app has no address.
 */
#include "base/http/url.h"
#include "base/quote.h"
#include "shared/routes/table.h"

namespace pelmor::routes {

base::Result<std::string> App::Resolve(std::string_view endpoint) const {
  auto url = http::ParseUrl(endpoint);
  if (!url) return base::Fail(base::Wrapf(url.error(), "routes: {}", name));
  if (address.empty()) return base::Fail(base::Errorf("routes: {} has no address", name));
  if (!url->Hostname().empty()) {
    return base::Fail(base::Errorf("routes: {}: {} names a host", name, base::Quote(endpoint)));
  }
  std::string port = url->Port();
  // A colon marks IPv6, which needs brackets to keep its colons apart from the port's: fd00::7 and
  // 8123 give [fd00::7]:8123.
  bool v6 = address.find(':') != std::string::npos;
  url->host = (v6 ? "[" + address + "]" : address) + ":" + port;
  return url->String();
}

}  // namespace pelmor::routes
