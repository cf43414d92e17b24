// The guest agent's control server above the frame layer: every request stamps the host's
// contact, then runs its verb.
#pragma once

#include <string_view>

#include "agent/guestagent/core/executor.h"
#include "agent/guestfirmware/stream.h"
#include "base/context.h"
#include "base/log.h"
#include "base/time.h"

namespace pelmor::guestagent {

// Touched by every request but a cancel; its modification time is when the host last spoke.
inline constexpr char kHostContactPath[] = "/run/pelmor/.host-contact";

namespace internal {
struct RingEnv;
class UsageWalks;
struct DaemonJobs;
}  // namespace internal

// Serves the host on `port` with the verb table over `executor` until the host goes away, the
// port fails or `ctx` ends (see guestfirmware::ServeFrames). The daemon hands in its ring
// settings, its usage walks and its background jobs.
base::Status ServeStamped(const base::Context& ctx, guestfirmware::Stream& port, Executor& executor,
                          const base::Logf& log, std::string_view stamp_path = kHostContactPath,
                          const internal::RingEnv* ring = nullptr,
                          internal::UsageWalks* usage = nullptr,
                          internal::DaemonJobs* jobs = nullptr);

// The stamp's modification time, or the zero time when it cannot be examined.
base::Time StampMtime(std::string_view path);

namespace internal {

// Sets the file's times to now, creating it (and its folder) when missing; failures ignored.
void TouchStamp(std::string_view path);

}  // namespace internal

}  // namespace pelmor::guestagent
