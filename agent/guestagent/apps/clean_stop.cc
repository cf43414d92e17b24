/*
 * Records and consumes an app's clean stop as the presence of one file. RecordAppStop writes or
 * removes it after a stop, and consumeCleanStop reads it at the next start and removes it, so one
 * stop can label only one start. The text in the file is never compared; being readable is enough.
 */
#include "agent/guestagent/apps/clean_stop.h"

#include "agent/guestagent/apps/app_records.h"
#include "agent/guestagent/core/paths.h"

namespace pelmor::guestagent {

base::Status RecordAppStop(const base::Context& ctx, Executor& executor, std::string_view app,
                           std::string_view service_result) {
  // The name becomes part of a path that is written or removed, so it is checked first.
  if (auto safe = internal::SafeUnitName(app); !safe) return safe;
  const std::string marker = internal::cleanStopPath(app);
  const RunCheckedFunc run = MakeRunChecked(ctx, executor);
  // With -f, rm also succeeds when there is no marker, so repeated failed stops are no error.
  if (service_result != "success") return run("rm", {"-f", marker});
  if (auto written = executor.WriteFile(marker, "success\n"); !written) return written;
  // Runs after the write, since it can flush only what is already written; if it fails, the caller
  // gets an error although the marker exists.
  return run("sync", {"-f", marker});
}

namespace internal {

std::string cleanStopPath(std::string_view app) { return appRecord(app, ".clean"); }

std::string_view consumeCleanStop(const base::Context& ctx, Executor& executor,
                                  std::string_view app, const base::Logf& log) {
  const std::string marker = cleanStopPath(app);
  if (!executor.ReadFile(marker)) return kCrash;
  if (auto spent = MakeRunChecked(ctx, executor)("rm", {"-f", marker}); !spent) {
    log("ring {}: could not spend the clean-stop marker ({}); the next member may claim more "
        "than it should",
        app, spent.error());
  }
  return kQuiesced;
}

}  // namespace internal

}  // namespace pelmor::guestagent
