/*
 * Turns a parsed request head into a refusal or std::nullopt, checking Host first and then
 * Transfer-Encoding; the first failed check decides the answer.
 */
#include "base/http/request_check.h"

#include <vector>

#include "base/strings.h"

namespace pelmor::http {

std::optional<Refusal> checkRequestHead(unsigned version, const Header& header) {
  std::vector<std::string> hosts = header.Values("Host");
  if (version >= 11 && hosts.empty()) {
    return Refusal{400, "400 Bad Request: missing required Host header"};
  }
  if (hosts.size() > 1) return Refusal{400, "400 Bad Request"};
  std::vector<std::string> codings = header.Values("Transfer-Encoding");
  if (codings.empty()) return std::nullopt;
  // An HTTP/1.0 message has no transfer codings: its framing is faulty.
  if (version < 11) return Refusal{400, "400 Bad Request"};
  // The value is compared whole, ignoring case: " Chunked " passes, while "gzip, chunked" or two
  // codings get 501.
  if (codings.size() != 1 || !EqualFold(base::TrimSpace(codings[0]), "chunked")) {
    return Refusal{501, "Unsupported transfer encoding"};
  }
  return std::nullopt;
}

}  // namespace pelmor::http
