/*
 * Turns times, sizes and a run's ending into the short phrases of the backup pages. Ago and
 * SizeWord choose a unit by threshold first and only then format the number. RunEnded borrows
 * SizeWord when it can tell the ending from a recorded night.
 */
#include "dashboard/backup_words.h"

#include <fmt/format.h>

#include "dashboard/when_words.h"

namespace pelmor::dashboard {

std::string Ago(base::Duration d) {
  using std::chrono::hours;
  using std::chrono::minutes;
  if (d < minutes(1)) return "just now";
  base::Duration unit = minutes(1);
  const char* word = "minute";
  // Days begin at 48 hours, so 47h59m is still "47 hours ago" and "1 day ago" never appears.
  if (d >= hours(48)) {
    unit = hours(24);
    word = "day";
  } else if (d >= hours(1)) {
    unit = hours(1);
    word = "hour";
  }
  // Integer division drops the remainder: 9 days and 23 hours count as 9.
  const int64_t count = d / unit;
  if (count == 1) return fmt::format("1 {} ago", word);
  return fmt::format("{} {}s ago", count, word);
}

std::string SizeWord(int64_t n) {
  constexpr int64_t kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024;
  if (n >= kGiB) return fmt::format("{:.1f} GB", static_cast<double>(n) / kGiB);
  if (n >= kMiB) return fmt::format("{:.0f} MB", static_cast<double>(n) / kMiB);
  // The unit is fixed before rounding, so 1048575 bytes, just under kMiB, rounds up to "1024 kB".
  if (n >= kKiB) return fmt::format("{:.0f} kB", static_cast<double>(n) / kKiB);
  return fmt::format("{} bytes", n);
}

std::string BackupWhen(base::Time t, const tz::Location& zone) {
  return WeekdayClockWords(t, zone);
}

std::string RunEnded(base::Time started, bool failed, const std::string& detail,
                     const std::vector<BackupRun>& nights) {
  if (!nights.empty() && nights.front().at.time == started) {
    const BackupRun& night = nights.front();
    if (!night.error.empty()) return "Did not finish: " + night.error;
    return "Done: " + SizeWord(night.bytes_added) + " added.";
  }
  return (failed ? "Did not finish: " : "Done: ") + detail;
}

}  // namespace pelmor::dashboard
