// RFC 3339 times as Go writes and reads them (time.RFC3339, time.RFC3339Nano).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace pelmor::base {

// "2006-01-02T15:04:05Z" as Go's time.RFC3339: whole seconds, the fraction cut off. With a
// non-zero utc_offset_seconds the time is shown in that zone: "2006-01-02T17:04:05+02:00".
// kZeroTime is "0001-01-01T00:00:00Z"; years past 9999 are written in full, as Go's are.
std::string FormatRFC3339(Time t, int utc_offset_seconds = 0);

// As FormatRFC3339 with Go's time.RFC3339Nano fraction: up to nine digits, trailing zeros
// dropped, none when the fraction is zero ("2006-01-02T15:04:05.5Z").
std::string FormatRFC3339Nano(Time t, int utc_offset_seconds = 0);

// What Go's time.Parse(time.RFC3339, s) accepts, converted to UTC, with Go's error texts: years
// 0000 to 9999 in any offset, so "0001-01-01T00:00:00Z" reads as kZeroTime.
Result<Time> ParseRFC3339(std::string_view s);

// As ParseRFC3339, keeping the offset the text was written with.
Result<OffsetTime> ParseRFC3339WithOffset(std::string_view s);

// Go's Time.UnmarshalJSON: the JSON literal as it stands, quotes and any escapes included, parsed
// against the layout in quotes, so a literal with escapes is refused and the errors show quotes:
// parsing time "\"x\"" as "\"2006-01-02T15:04:05Z07:00\"": cannot parse "x\"" as "2006".
Result<OffsetTime> ParseQuotedRFC3339(std::string_view literal);

// RFC 3339 with Go's time.RFC3339Nano fraction, in the time's own offset.
inline std::string FormatRFC3339Nano(OffsetTime t) {
  return FormatRFC3339Nano(t.time, t.utc_offset_seconds);
}

}  // namespace pelmor::base
