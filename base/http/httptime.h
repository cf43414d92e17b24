// The date form of HTTP headers (Date, Last-Modified, Expires), as Go's http.TimeFormat.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace pelmor::http {

// "Mon, 02 Jan 2006 15:04:05 GMT", always in UTC, whole seconds.
std::string FormatTime(base::Time t);
// Go's http.ParseTime: the form above, RFC 850 ("Monday, 02-Jan-06 15:04:05 GMT") or ANSI C's
// asctime ("Mon Jan  2 15:04:05 2006").
base::Result<base::Time> ParseTime(std::string_view text);

}  // namespace pelmor::http
