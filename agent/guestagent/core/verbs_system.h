// The verbs that read and adjust the guest system itself: host name, systemd state, NixOS system
// path, the container store's free room, the state disk's growth, the data volume's sync, the
// remote-access certificate and the deadman's last episode.
#pragma once

#include <string>
#include <vector>

#include "agent/guestagent/client/records_system.h"
#include "agent/guestagent/core/executor.h"
#include "agent/guestfirmware/server.h"
#include "base/context.h"
#include "base/json.h"
#include "base/log.h"
#include "base/time.h"

namespace pelmor::guestagent {

namespace internal {
struct RingEnv;
class UsageWalks;
struct DaemonJobs;
}  // namespace internal

// What a verb's work receives: the request's context, the executor, the checked runner made
// over both, the raw payload and the daemon's log; in the daemon also its ring settings, its
// usage walks and its background jobs, which outlive the request.
struct VerbCall {
  const base::Context& ctx;
  Executor& executor;
  const RunCheckedFunc& run_checked;
  const base::RawJson& payload;
  base::Logf log = base::Logf::Discard();
  const internal::RingEnv* ring = nullptr;  // the defaults when none
  internal::UsageWalks* usage = nullptr;
  internal::DaemonJobs* jobs = nullptr;  // the background jobs' lifetime and tasks
};

namespace internal {

// Decodes the payload into `Request` and hands it to `work`; a decoding failure is the reply.
template <typename Request, typename Work>
guestfirmware::Outcome WithRequest(const VerbCall& call, Work work) {
  auto request = base::DecodeJson<Request>(call.payload.text);
  if (!request) return guestfirmware::Outcome::Failed(request.error());
  return guestfirmware::Outcome::From(work(*request));
}

inline constexpr char kContainerStore[] = "/var/lib/containers/storage";
inline constexpr char kStateDisk[] = "/dev/disk/by-id/virtio-pelmor-state";
inline constexpr char kCertDir[] = "/var/lib/pelmor/tls";
inline constexpr char kCertPath[] = "/var/lib/pelmor/tls/fullchain.pem";
inline constexpr char kKeyPath[] = "/var/lib/pelmor/tls/key.pem";
inline constexpr char kLastEpisodePath[] = "/var/lib/pelmor-deadman/last-episode.json";

// systemd's state word and, only when it is "degraded", the failed units in its order.
SystemState ReadSystemState(const base::Context& ctx, Executor& executor);

// Waits (up to `wait`, asking every `interval`) for the state disk to reach `size` bytes, then
// grows its file system online.
base::Status GrowStateDisk(const base::Context& ctx, Executor& executor, int64_t size,
                           base::Duration wait, base::Duration interval);

// The deadman's finished episode, handed out once; `path` is where the deadman keeps it.
base::Result<DeadmanEpisodeReply> TakeLastEpisode(std::string_view path);

guestfirmware::Outcome SysHostname(const VerbCall& call);
guestfirmware::Outcome OsState(const VerbCall& call);
guestfirmware::Outcome OsSystem(const VerbCall& call);
guestfirmware::Outcome FsSync(const VerbCall& call);
guestfirmware::Outcome StorageFree(const VerbCall& call);
guestfirmware::Outcome StorageGrow(const VerbCall& call);
guestfirmware::Outcome CertRead(const VerbCall& call);
guestfirmware::Outcome CertWrite(const VerbCall& call);
guestfirmware::Outcome DeadmanEpisode(const VerbCall& call);

}  // namespace internal

}  // namespace pelmor::guestagent
