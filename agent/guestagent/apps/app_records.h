// The app records folder on the data volume, /var/lib/pelmor/.apps: one accepted manifest
// (<app>.json) per installed app, a staged one (<app>.json.next) and a rollback point
// (<app>.rollback) while an install is in flight, and the clean-stop markers (<app>.clean).
// Every record is written durably, so that a crash or a failover leaves the old text or the new.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/guestagent/core/executor.h"
#include "base/error.h"

namespace pelmor::guestagent::internal {

inline constexpr char kAppsDir[] = "/var/lib/pelmor/.apps";
inline constexpr std::string_view kAcceptedSuffix = ".json";
inline constexpr std::string_view kStagedSuffix = ".json.next";
inline constexpr std::string_view kRollbackSuffix = ".rollback";

// kAppsDir + "/" + app + suffix.
std::string appRecord(std::string_view app, std::string_view suffix);

// The sorted file names of the accepted manifests (<app>.json); a folder that cannot be listed
// gives none.
std::vector<std::string> manifestNames(Executor& executor);
// The names of the staged apps (<app>.json.next without that ending), sorted by file name; a
// folder that cannot be listed gives none.
std::vector<std::string> stagedNames(Executor& executor);

// Replaces the file whole through the Executor's durable write (a hidden temporary beside it,
// flushed and renamed, the folder flushed), then flushes the volume that holds the records with
// `sync -f`. A new file has mode 0644.
base::Status writeDurably(Executor& executor, const RunCheckedFunc& run, const std::string& path,
                          std::string_view text);

}  // namespace pelmor::guestagent::internal
