#include "base/tz/location.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <optional>
#include <vector>

#include "base/civil.h"
#include "base/read_file.h"
#include "base/tz/posix_rule.h"
#include "base/tz/tzif.h"

namespace pelmor::tz {

namespace {

constexpr int64_t kAlpha = std::numeric_limits<int64_t>::min();
constexpr int64_t kOmega = std::numeric_limits<int64_t>::max();
constexpr int64_t kNanosPerSecond = 1'000'000'000;
// Far larger than any TZif file; stops a name that leads to a device from reading for ever.
constexpr size_t kMaxZoneFile = 1 << 20;

}  // namespace

namespace internal {

base::Result<std::string> readZoneFile(const std::string& path) {
  base::Result<std::string> content = base::ReadFile(path, kMaxZoneFile);
  if (!content && content.error().Is(base::kErrFileTooLarge)) {
    return base::Fail(internal::kErrMalformed);
  }
  return content;
}

}  // namespace internal

namespace {

using internal::readZoneFile;

// A name stays under the root: no absolute path, no empty, "." or ".." part.
bool validName(std::string_view name) {
  if (name.find('\0') != std::string_view::npos || name.find('\\') != std::string_view::npos) {
    return false;
  }
  size_t start = 0;
  while (true) {
    size_t slash = name.find('/', start);
    std::string_view part =
        name.substr(start, slash == std::string_view::npos ? name.npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

struct Location::Data {
  std::string name;
  std::vector<internal::Zone> zones;  // empty for UTC
  std::vector<internal::Transition> transitions;
  std::optional<internal::PosixRule> rule;
  size_t first_zone = 0;

  // The zone in effect at `sec` and the bounds of its period, exactly as Go's Location.lookup
  // reckons them (Date depends on the bounds).
  internal::Period lookup(int64_t sec) const {
    if (zones.empty()) return {"UTC", 0, false, kAlpha, kOmega};
    if (transitions.empty() || sec < transitions.front().when) {
      const internal::Zone& zone = zones[first_zone];
      int64_t end = transitions.empty() ? kOmega : transitions.front().when;
      return {zone.abbreviation, zone.offset, zone.dst, kAlpha, end};
    }
    size_t lo = 0;
    size_t hi = transitions.size();
    int64_t end = kOmega;
    while (hi - lo > 1) {
      size_t mid = lo + (hi - lo) / 2;
      if (sec < transitions[mid].when) {
        end = transitions[mid].when;
        hi = mid;
      } else {
        lo = mid;
      }
    }
    const internal::Zone& zone = zones[transitions[lo].zone];
    if (lo == transitions.size() - 1 && rule) return rule->At(transitions[lo].when, sec);
    return {zone.abbreviation, zone.offset, zone.dst, transitions[lo].when, end};
  }

  // The zone of instants before the first transition, chosen as Go chooses it.
  size_t firstZone() const {
    bool first_used = false;
    for (const internal::Transition& t : transitions) first_used = first_used || t.zone == 0;
    if (!first_used) return 0;
    if (!transitions.empty() && zones[transitions.front().zone].dst) {
      for (size_t i = transitions.front().zone; i-- > 0;) {
        if (!zones[i].dst) return i;
      }
    }
    for (size_t i = 0; i < zones.size(); ++i) {
      if (!zones[i].dst) return i;
    }
    return 0;
  }
};

Location::Location() {
  // Shared by every UTC value and never destroyed, so it outlives static users.
  static const auto* utc = new std::shared_ptr<const Data>(
      std::make_shared<const Data>(Data{"UTC", {}, {}, std::nullopt, 0}));
  data_ = *utc;
}

Location::Location(std::shared_ptr<const Data> data) : data_(std::move(data)) {}

const std::string& Location::name() const { return data_->name; }

CivilTime Location::At(base::Time t) const {
  int64_t sec = t.UnixSeconds();
  internal::Period period = data_->lookup(sec);
  int64_t local = sec + period.offset;
  int64_t days = base::civil::floorDiv(local, base::civil::kSecondsPerDay);
  int64_t of_day = base::civil::floorMod(local, base::civil::kSecondsPerDay);
  base::civil::CivilDate date = base::civil::civilFromDays(days);
  CivilTime civil;
  civil.year = static_cast<int>(date.year);
  civil.month = date.month;
  civil.day = date.day;
  civil.hour = static_cast<int>(of_day / 3600);
  civil.minute = static_cast<int>(of_day / 60 % 60);
  civil.second = static_cast<int>(of_day % 60);
  civil.nanosecond = t.Nanosecond();
  civil.weekday = base::civil::weekdayFromDays(days);
  civil.offset = period.offset;
  civil.abbreviation = std::move(period.abbreviation);
  civil.dst = period.dst;
  return civil;
}

base::Time Location::Date(int year, int month, int day, int hour, int minute, int second,
                          int nanosecond) const {
  using base::civil::floorDiv;
  using base::civil::floorMod;
  // Carry values out of their ranges upwards, as Go's norm.
  int64_t month0 = int64_t{month} - 1;
  int64_t y = int64_t{year} + floorDiv(month0, 12);
  month0 = floorMod(month0, 12);
  int64_t nsec = nanosecond;
  int64_t sec = int64_t{second} + floorDiv(nsec, kNanosPerSecond);
  nsec = floorMod(nsec, kNanosPerSecond);
  int64_t min = int64_t{minute} + floorDiv(sec, 60);
  sec = floorMod(sec, 60);
  int64_t hr = int64_t{hour} + floorDiv(min, 60);
  min = floorMod(min, 60);
  int64_t d = int64_t{day} + floorDiv(hr, 24);
  hr = floorMod(hr, 24);

  int64_t days = base::civil::daysFromCivil(y, static_cast<int>(month0) + 1, 1) + (d - 1);
  int64_t unix = days * base::civil::kSecondsPerDay + hr * 3600 + min * 60 + sec;

  // Go's way: take the offset in effect at the reading as if it were UTC; when the instant that
  // offset gives lies outside that offset's period, the offset at that instant wins.
  internal::Period period = data_->lookup(unix);
  int64_t offset = period.offset;
  if (offset != 0) {
    int64_t utc = unix - offset;
    if (utc < period.start || utc >= period.end) offset = data_->lookup(utc).offset;
    unix -= offset;
  }

  return base::Time::FromUnix(unix, nsec);
}

Location UTC() { return Location(); }

base::Result<Location> LocationFromTZif(std::string name, std::string_view tzif) {
  base::Result<internal::ZoneData> parsed = internal::parseTZif(tzif);
  if (!parsed) return base::Fail(parsed.error());
  auto data = std::make_shared<Location::Data>();
  data->name = std::move(name);
  data->zones = std::move(parsed->zones);
  data->transitions = std::move(parsed->transitions);
  // A zone without transitions (Etc/GMT+3) gets one at the beginning of time, as in Go, so that
  // its footer applies throughout.
  if (data->transitions.empty()) data->transitions.push_back({kAlpha, 0});
  // An unusable footer is ignored, as Go does: the last zone then lasts.
  if (!parsed->footer.empty()) data->rule = internal::PosixRule::Parse(parsed->footer);
  data->first_zone = data->firstZone();
  return Location(std::move(data));
}

base::Result<Location> LoadLocation(std::string_view name, std::string_view zoneinfo_root) {
  if (name.empty() || name == "UTC") return UTC();
  if (name == "Local") return LoadLocal();
  if (!validName(name)) return base::Fail(kErrInvalidName);
  std::string path(zoneinfo_root);
  path += '/';
  path += name;
  base::Result<std::string> content =
      zoneinfo_root == kZoneinfoRoot ? internal::systemZone(name) : readZoneFile(path);
  if (!content) {
    if (content.error().IsNotExist()) {
      return base::Fail(
          base::Error::Wrapping(fmt::format("unknown time zone {}", name), {content.error()}));
    }
    return base::Fail(content.error());
  }
  base::Result<Location> location = LocationFromTZif(std::string(name), *content);
  if (!location) return base::Fail(base::Wrapf(location.error(), "time zone {}", name));
  return location;
}

base::Result<Location> LoadLocal(std::string_view path) {
  base::Result<std::string> content = internal::localZone(path);
  if (!content) return base::Fail(content.error());
  base::Result<Location> location = LocationFromTZif("Local", *content);
  if (!location) return base::Fail(base::Wrapf(location.error(), "{}", path));
  return location;
}

}  // namespace pelmor::tz
