// How a refused answer of the maker's services becomes an error, for every client of them.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"
#include "base/http/client.h"

namespace pelmor::cloud {

// Only this much of a refused answer's body is read.
inline constexpr std::size_t kFailureBodyBytes = 2048;

// "<what>: HTTP <code>: <text>": the text is the body's JSON "error" member when it is a
// non-empty string, else the trimmed body, else the status line. Only the first
// kFailureBodyBytes of the body count.
base::Error failure(std::string_view what, const http::ClientResponse& response);

}  // namespace pelmor::cloud
