// Reading TZif files, the compiled zones of the IANA time-zone database (RFC 8536).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pelmor::tz::internal {

inline constexpr base::Sentinel kErrMalformed{"malformed time zone information"};

struct Zone {
  std::string abbreviation;
  int offset = 0;  // seconds east of UTC
  bool dst = false;
};

struct Transition {
  int64_t when = 0;  // seconds since the epoch from which `zone` applies
  size_t zone = 0;   // index into ZoneData::zones
};

struct ZoneData {
  std::vector<Zone> zones;
  std::vector<Transition> transitions;
  // The POSIX TZ rule of the footer (version 2 and later), empty when none.
  std::string footer;
};

// The data of a TZif file of version 1 to 4; versions 2 and later give their 64-bit data and
// footer. Fails on anything malformed, never reading past `data`.
base::Result<ZoneData> parseTZif(std::string_view data);

}  // namespace pelmor::tz::internal
