// Go's net/url escaping by URL component, shared by the query helpers and the URL parser.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace pelmor::http::internal {

// The component a text stands in; each allows a different set of bytes unescaped.
enum class Mode { kPath, kPathSegment, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

bool ShouldEscape(unsigned char c, Mode mode);
// %XX for every byte that must be escaped; a space is "+" in a query component.
std::string Escape(std::string_view s, Mode mode);
// The inverse. A bad escape fails with `invalid URL escape "%zz"`; in a host, a byte that may not
// stand there fails with `invalid character " " in host name`.
base::Result<std::string> Unescape(std::string_view s, Mode mode);

}  // namespace pelmor::http::internal
