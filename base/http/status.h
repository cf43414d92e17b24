// Reason phrases of HTTP status codes.
#pragma once

#include <string_view>

namespace pelmor::http {

// Go's http.StatusText: "Not Found" for 404, "" for a code it does not know.
std::string_view StatusText(int code);

}  // namespace pelmor::http
