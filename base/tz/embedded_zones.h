// The zones built into the Windows programs from Debian's tzdata at build time: Windows keeps
// its own zone database, under its own names, and no TZif files.
#pragma once

#include <optional>
#include <string_view>

namespace pelmor::tz::internal {

// The TZif bytes of the IANA zone `name` ("Europe/Berlin"), or nothing.
std::optional<std::string_view> embeddedZone(std::string_view name);

}  // namespace pelmor::tz::internal
