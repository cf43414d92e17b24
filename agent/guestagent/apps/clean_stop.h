// The clean-stop marker: one bit per app that says its data was left flushed, written after a
// clean stop of its container unit (or a provision or staging, which flush the volume) and spent
// by the next unit start, whose ring member it labels "quiesced" rather than "crash".
#pragma once

#include <string>
#include <string_view>

#include "agent/guestagent/core/executor.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace pelmor::guestagent {

inline constexpr std::string_view kQuiesced = "quiesced";
inline constexpr std::string_view kCrash = "crash";

// Leaves the marker, flushed, when systemd's result of the stop is exactly "success"; removes it
// for any other result or none, so that an old marker never outlives a crash. Unsafe app names
// are refused before any file is touched. The tools directory is already on PATH: main puts it
// there before any thread starts.
base::Status RecordAppStop(const base::Context& ctx, Executor& executor, std::string_view app,
                           std::string_view service_result);

namespace internal {

// "/var/lib/pelmor/.apps/<app>.clean".
std::string cleanStopPath(std::string_view app);

// kQuiesced when the marker could be read, then spent; kCrash otherwise. A marker that cannot be
// removed is logged and stays.
std::string_view consumeCleanStop(const base::Context& ctx, Executor& executor,
                                  std::string_view app, const base::Logf& log);

}  // namespace internal

}  // namespace pelmor::guestagent
