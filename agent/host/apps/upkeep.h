// Scheduled upkeep on the serving machine, decided on every tick of the observe loop: an hourly
// snapshot member per app (clock samples), the nightly check of Home Assistant's history, and
// the files tier's five-minute tick. The guest does the work; this owns the schedule, the start
// on one tick and the collection on a later one, the log lines and the alerts.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agent/guestagent/client/records_data.h"
#include "agent/guestagent/client/records_integrations.h"
#include "agent/host/apps/app_ops.h"
#include "agent/host/core/config.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "base/tz/location.h"
#include "shared/manifest/snapshot.h"
#include "shared/notify/alert.h"

namespace pelmor::host {

inline constexpr base::Duration kClockInterval = std::chrono::hours(1);
inline constexpr base::Duration kClockSampleBudget = std::chrono::seconds(120);
inline constexpr int kDBCheckAt = 330;     // 05:30, minutes after local midnight
inline constexpr int kDBCheckWindow = 60;  // up to, not including, 06:30
inline constexpr base::Duration kDBCallTimeout = std::chrono::seconds(5);
inline constexpr base::Duration kDBRestoreBudget = std::chrono::seconds(600);
inline constexpr base::Duration kFilesTickEvery = std::chrono::seconds(300);

// The guest as the nightly history check needs it.
class recorderChecker {
 public:
  virtual ~recorderChecker() = default;
  virtual base::Result<bool> HassDBCheck(const base::Context& ctx) = 0;
  virtual base::Result<guestagent::hass::DBCheckState> HassDBCheckResult(
      const base::Context& ctx) = 0;
  virtual base::Status HassDBRestore(const base::Context& ctx, std::string_view member) = 0;
};

// The guest as the files tick needs it.
class filesTicker {
 public:
  virtual ~filesTicker() = default;
  virtual base::Result<bool> FilesTick(const base::Context& ctx) = 0;
  virtual base::Result<guestagent::FilesTickState> FilesTickResult(const base::Context& ctx) = 0;
  virtual bool SupportsFilesTick() const = 0;
};

struct clockSampler {
  std::map<std::string, base::Time> newest;
};

struct dbChecker {
  tz::Location loc;
  std::string done;      // the local date of the night's started check
  base::Time waiting{};  // when the outstanding check started; zero when none waits
  bool isWaiting() const { return waiting != base::Time{}; }
};

struct filesTickScheduler {
  base::Time last{};
  bool waiting = false;
};

// The household's zone: the PC's IANA zone, or its local zone when that cannot be loaded.
tz::Location householdLocation();

void consider(const Config& cfg, const base::Context& ctx, memberTaker& guest,
              clockSampler& sampler, bool serving, base::Time now, const base::Logf& logf);
std::optional<base::Time> newestMember(const base::Context& ctx, memberTaker& guest,
                                       std::string_view app);
base::Status takeRunning(const base::Context& ctx, memberTaker& guest, std::string_view app,
                         std::string_view member, std::string_view trigger, base::Time at,
                         const base::Logf& logf);

void checkRecorder(const Config& cfg, const base::Context& ctx, recorderChecker& guest,
                   dbChecker& checker, bool serving, base::Time now, notify::Notifier* n,
                   const base::Logf& logf);
void collectRecorder(const Config& cfg, const base::Context& ctx, recorderChecker& guest,
                     dbChecker& checker, notify::Notifier* n, const base::Logf& logf);
// The repaired event with a `from`, else the damaged alert with `why`.
notify::Alert recorderAlert(const std::string& node, const std::string& why,
                            std::optional<base::Time> from, const tz::Location& zone);

void tickFiles(const Config& cfg, const base::Context& ctx, filesTicker& guest,
               filesTickScheduler& scheduler, bool serving, base::Time now, notify::Notifier* n,
               const base::Logf& logf);
void collectFilesTick(const Config& cfg, const base::Context& ctx, filesTicker& guest,
                      filesTickScheduler& scheduler, notify::Notifier* n, const base::Logf& logf);
notify::Alert filesStorageAlert(const std::string& node, const guestagent::FilesTickReport& r);

}  // namespace pelmor::host
