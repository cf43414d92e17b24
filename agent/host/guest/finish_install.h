// Finishing a fresh install on the agent's first start: the self-update to stable through the
// update task, then the guest image named by the installed release, fetched, verified and laid
// down. The admin socket keeps answering (only `stop` is served), and every failure becomes a
// hold of 2 minutes (channel unreachable) or 1 hour, announced by an "install-finish" warning.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "agent/host/core/config.h"
#include "agent/host/doors/admin_socket.h"
#include "agent/host/machine/guest_disks.h"
#include "agent/selfupdate/layout.h"
#include "agent/selfupdate/task_scheduler.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "shared/notify/alert.h"

namespace pelmor::http {
class Client;
}

namespace pelmor::host {

inline constexpr base::Duration kFinishRetryUnreachable = std::chrono::minutes(2);
inline constexpr base::Duration kFinishRetryOther = std::chrono::hours(1);
inline constexpr base::Duration kFinishUpdateBound = std::chrono::minutes(30);
inline constexpr base::Duration kFinishImageBound = std::chrono::hours(2);

// Lays the verified image release fetched into `staging` down as the guest's image, and flushes
// what it installed.
using LayDownImage = std::function<base::Status(const base::Context&, const std::string& staging)>;

struct FinishTools {
  selfupdate::TaskScheduler* tasks = nullptr;
  LayDownImage lay_down;
  // The image's client, bounded only by the step's context; none: the guest update's own.
  http::Client* client = nullptr;
  base::Duration result_poll = std::chrono::seconds(2);
};

// Returns at once when GUEST_IMAGE is unset or present; else holds the door until the install is
// finished. Either way it starts the disk fill, on a fresh install as soon as the agent is
// current, so that the disks are made while the image downloads, and returns it. Fails only with
// the context's error (a fill already started goes on until the disks are made).
base::Result<std::shared_ptr<diskFill>> finishInstall(const Config& cfg, const base::Context& ctx,
                                                      LocalRequests& local, notify::Notifier* n,
                                                      const base::Logf& logf,
                                                      const FinishTools& tools);

// Power lost between setting the running image aside and placing the new one leaves only
// GUEST_IMAGE.prev: it is put back (and a staged image dropped) before anything takes the
// machine for a fresh install.
void restoreSetAsideImage(const Config& cfg, const base::Logf& logf);

// Moves the verified image in `staging` to GUEST_IMAGE, flushes its folder and records the
// release manifest beside it as the guest release (a failed record is only logged).
base::Status placeGuestImage(const Config& cfg, const std::string& staging, const base::Logf& logf);

namespace internal {

// The first hold and its cause from the update task's failure and result files.
std::pair<base::Duration, std::optional<base::Error>> finishHold(const selfupdate::Layout& layout,
                                                                 base::Time now);
// 2 minutes for an unreachable channel, else 1 hour.
base::Duration retryAfter(const base::Error& err);
// The open "install-finish" alert's body for a hold of `hold` (whole seconds) after `cause`.
std::string finishBody(const Config& cfg, const base::Error& cause, base::Duration hold);

}  // namespace internal
}  // namespace pelmor::host
