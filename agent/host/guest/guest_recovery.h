// Bringing a silent or stopped guest back: wait for its channel, resume or re-converge it,
// restart a running guest that stays silent (unless its deadman gate says a restart would break
// the cluster's quorum), relaunch a stopped one quickly a few times and then at a slow cadence.
// The household hears once per episode and once when the guest is back.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "agent/host/doors/admin_socket.h"
#include "agent/host/core/config.h"
#include "agent/host/guest/guest_client.h"
#include "agent/host/guest/os_upgrade.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "base/tz/location.h"
#include "shared/notify/alert.h"

namespace pelmor::host {

inline constexpr base::Duration kGuestRecoveryWindow = std::chrono::minutes(10);
inline constexpr base::Duration kGuestRebootCadence = std::chrono::hours(2);
inline constexpr base::Duration kGuestRecoveryReset = std::chrono::minutes(30);
inline constexpr int kGuestRelaunchBurst = 3;
inline constexpr base::Duration kGuestRelaunchFloor = std::chrono::seconds(30);
// The deadman gate's port on the guest's system address.
inline constexpr int kGatePort = 7790;
// Every refusal while recovery runs ends with this.
inline constexpr std::string_view kTryNow = "To try now: `pelmor stop`, then `pelmor start`.";

// One per run of the agent; zero or negative durations take their defaults.
struct guestRecovery {
  base::Duration window{};   // one pass's wait for the channel
  base::Duration cadence{};  // least time between two restarts (after the burst, relaunches)
  base::Duration reset{};    // service after which the episode is forgotten
  base::Duration floor{};    // pause after a failed relaunch
  int attempts = 0;
  bool announced = false;
  bool cleared = false;

  // The window: `window`, else PELMOR_GUEST_RECOVERY_WINDOW of the process, else 10 min.
  base::Duration waitFor() const;
  base::Duration cadenceFor() const { return orDefault(cadence, kGuestRebootCadence); }
  base::Duration resetAfter() const { return orDefault(reset, kGuestRecoveryReset); }
  base::Duration floorFor() const { return orDefault(floor, kGuestRelaunchFloor); }

  // Sets the status words; status reads them.
  template <typename... Args>
  void say(fmt::format_string<Args...> format, Args&&... args) {
    std::string words = fmt::format(format, std::forward<Args>(args)...);
    std::lock_guard lock(mu_);
    doing_ = std::move(words);
  }
  std::string status() const {
    std::lock_guard lock(mu_);
    return doing_;
  }
  void idle() {
    std::lock_guard lock(mu_);
    doing_.clear();
  }

 private:
  static base::Duration orDefault(base::Duration d, base::Duration fallback) {
    return d > base::Duration::zero() ? d : fallback;
  }
  mutable std::mutex mu_;
  std::string doing_;
};

// The window override read once, from the environment the process started with.
base::Duration processRecoveryWindow();

// The words and alert text of a hold: after a restart, naming the next restart's time; else the
// quorum text. `last_action` is meaningful only when `since_action` is finite.
std::pair<std::string, std::string> holdWords(const guestRecovery& r,
                                              std::optional<base::Time> last_action,
                                              base::Duration since_action,
                                              const tz::Location& zone);

// The episode's open alert (once), with the guest's last words when QEMU or the console left
// some; and its resolution (once, only after an open alert).
void announce(const base::Context& ctx, notify::Notifier* n, guestRecovery& r, const Config& cfg,
              const std::string& last_lines, const std::string& situation, const base::Logf& logf);
void resolved(const base::Context& ctx, notify::Notifier* n, guestRecovery& r, const Config& cfg,
              const base::Logf& logf);

// The end of a connected period that served for `served_for`: after resetAfter the episode is
// forgotten.
void served(guestRecovery& r, base::Duration served_for);

// Runs recover in a task of its own while the hold door answers local requests with the status
// words; returns what recover returned.
base::Result<std::shared_ptr<GuestClient>> recoverAnswering(const Config& cfg,
                                                            const base::Context& ctx,
                                                            LocalRequests& local, osUpgrade& up,
                                                            guestRecovery& r, notify::Notifier* n,
                                                            const base::Logf& logf);

}  // namespace pelmor::host
