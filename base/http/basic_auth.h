// HTTP Basic credentials of a request, as Go's Request.BasicAuth reads them.
#pragma once

#include <optional>
#include <string>

#include "base/http/request.h"

namespace pelmor::http {

struct BasicCredentials {
  std::string user;
  std::string password;
};

// The user and password of an "Authorization: Basic …" header (the scheme's case ignored, the
// standard base64 alphabet, split at the first ":"); nothing when the header is absent or not
// that form.
std::optional<BasicCredentials> BasicAuth(const Request& request);

}  // namespace pelmor::http
