// IANA time zones read from TZif files, and conversion between instants and wall-clock time as
// Go's time package does it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace pelmor::tz {

// Refused zone names (Go's text): "..", "." or empty parts, absolute paths.
inline constexpr base::Sentinel kErrInvalidName{"time: invalid location name"};

inline constexpr std::string_view kZoneinfoRoot = "/usr/share/zoneinfo";
inline constexpr std::string_view kLocalZoneFile = "/etc/localtime";

// A wall-clock reading in a zone.
struct CivilTime {
  int year = 1970;
  int month = 1;  // 1-12
  int day = 1;    // 1-31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int nanosecond = 0;
  int weekday = 4;  // 0 for Sunday, as Go's time.Weekday
  int offset = 0;   // seconds east of UTC
  std::string abbreviation = "UTC";
  bool dst = false;
};

// A time zone. Cheap to copy; the data is shared and never changes.
class Location {
 public:
  // UTC.
  Location();

  // "UTC", the IANA name it was loaded by, or "Local".
  const std::string& name() const;

  // The wall clock at `t`.
  CivilTime At(base::Time t) const;

  // The instant whose wall clock reads the given values, as Go's time.Date: values out of their
  // ranges carry over (month 13 is January of the next year, minute -1 the last of the previous
  // hour). A reading that a change to daylight saving time skips is taken with the offset before
  // the change, so it lands that far past the change; one that occurs twice is decided as Go
  // decides it.
  base::Time Date(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                  int nanosecond = 0) const;

 private:
  struct Data;
  explicit Location(std::shared_ptr<const Data> data);
  friend base::Result<Location> LocationFromTZif(std::string name, std::string_view tzif);
  std::shared_ptr<const Data> data_;
};

Location UTC();

// A zone from the contents of a TZif file.
base::Result<Location> LocationFromTZif(std::string name, std::string_view tzif);

// The zone of an IANA name ("Europe/Berlin") under `zoneinfo_root`, read afresh. As Go's
// time.LoadLocation, "" and "UTC" give UTC and "Local" the local zone. Names that could leave
// the root are refused with kErrInvalidName; an unknown one gives "unknown time zone <name>",
// which answers IsNotExist.
base::Result<Location> LoadLocation(std::string_view name,
                                    std::string_view zoneinfo_root = kZoneinfoRoot);

// The local zone, named "Local", read afresh from `path` at every call so that a changed zone
// takes effect.
base::Result<Location> LoadLocal(std::string_view path = kLocalZoneFile);

namespace internal {
// A zone file's bytes; a file past any TZif size is kErrMalformed.
base::Result<std::string> readZoneFile(const std::string& path);
// The system's zone `name` (the system's half): Linux reads it under kZoneinfoRoot, Windows takes
// the zones built into the program.
base::Result<std::string> systemZone(std::string_view name);
// The local zone's bytes (the system's half): the file at `path`; on Windows kLocalZoneFile means
// the host's own zone (hostZoneName), UTC when it names none.
base::Result<std::string> localZone(std::string_view path);
}  // namespace internal

}  // namespace pelmor::tz
