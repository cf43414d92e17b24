// The words of the backup pages: how long ago, how big, when, and how a run ended.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/time.h"
#include "base/tz/location.h"
#include "shared/dashboard/records.h"

namespace pelmor::dashboard {

// "just now", "1 minute ago", "5 hours ago", "2 days ago"; a negative duration is just now.
std::string Ago(base::Duration d);

// Powers of 1024 under the decimal unit words: "1023 bytes", "1 kB", "1024 kB", "1.0 GB".
std::string SizeWord(int64_t n);

// "Tue 5 Mar, 02:14" in `zone`.
std::string BackupWhen(base::Time t, const tz::Location& zone);

// How a run asked from the dashboard ended: from its night when the newest night is that run,
// else from the record's own end.
std::string RunEnded(base::Time started, bool failed, const std::string& detail,
                     const std::vector<BackupRun>& nights);

}  // namespace pelmor::dashboard
