/*
 * Checks a zone name by its shape, then against the zone files on disk, and only then runs two
 * commands that swap the localtime link. Each step returns on failure, so the live link stays as
 * it was until the final rename.
 */
#include "agent/guestagent/timezone.h"

#include <string>

#include "base/quote.h"
#include "base/strings.h"

namespace pelmor::guestagent::internal {

namespace {

constexpr char kVerb[] = "sys.timezone";
constexpr char kZoneDatabase[] = "/etc/zoneinfo/";
constexpr char kLocaltime[] = "/etc/localtime";
// Shares a folder with kLocaltime, so mv can rename it instead of copying between file systems.
constexpr char kStagingLink[] = "/etc/localtime.pelmor";
constexpr size_t kMaxZoneName = 64;

// ^[A-Za-z0-9_+-]+(/[A-Za-z0-9_+-]+)*$
bool IsZoneName(std::string_view zone) {
  if (zone.empty() || zone.size() > kMaxZoneName) return false;
  for (const std::string& segment : base::Split(zone, "/")) {
    if (segment.empty()) return false;
    for (char c : segment) {
      // Dots are outside the set, so a name such as "../passwd" is refused and cannot climb out of
      // kZoneDatabase.
      bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '_' || c == '+' || c == '-';
      if (!ok) return false;
    }
  }
  return true;
}

}  // namespace

base::Status SetTimezone(Executor& executor, const RunCheckedFunc& run_checked,
                         std::string_view zone) {
  if (!IsZoneName(zone)) {
    return base::Fail(base::Errorf("{}: {} is not a timezone name", kVerb, base::Quote(zone)));
  }
  const std::string file = kZoneDatabase + std::string(zone);
  auto info = executor.Stat(file);
  if (!info || !info->IsRegular()) {
    return base::Fail(base::Errorf("{}: {} is not in this image's timezone database", kVerb, zone));
  }
  // Both operands are absolute paths, so neither can read as an option.
  if (auto linked = run_checked("ln", {"-sfn", file, kStagingLink}); !linked) return linked;
  // With -T, mv replaces kLocaltime itself, even when it is a link that leads to a folder.
  return run_checked("mv", {"-Tf", kStagingLink, kLocaltime});
}

}  // namespace pelmor::guestagent::internal
