// Tells the household when the PC slept or was shut down, for how long, and how to keep a
// closed lid from sending it to sleep; a standing warning stays open until a quiet week.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/host/service/power_readings.h"
#include "base/context.h"
#include "base/log.h"
#include "base/time.h"
#include "base/tz/location.h"
#include "shared/notify/alert.h"

namespace pelmor::host {

// Readings whose wake times lie closer than this are one wake.
inline constexpr base::Duration kSleepSameWake = std::chrono::seconds(5);
inline constexpr base::Duration kSleepQuiet = std::chrono::hours(24 * 7);

// What a platform's household is told about how a sleep came to be asked for, and how to keep a
// closed lid from asking (empty where none is given).
struct SleepWords {
  std::string_view asked;       // ends the sleep's event
  std::string_view each_asked;  // in the standing warning, before its last sentence
  std::string_view lid_advice;
};
const SleepWords& WindowsSleepWords();
const SleepWords& LinuxSleepWords();
const SleepWords& ThisPlatformSleepWords();

class sleepAlerter {
 public:
  // The readings come from `power`, which must outlive the alerter; times print in `zone`.
  sleepAlerter(PowerReadings& power, tz::Location zone,
               const SleepWords& words = ThisPlatformSleepWords())
      : power_(power), zone_(std::move(zone)), words_(words) {}

  void observe(const base::Context& ctx, notify::Notifier* n, const std::string& node,
               const base::Logf& logf, base::Time now);
  void tell(const base::Context& ctx, notify::Notifier* n, const std::string& node,
            const base::Logf& logf);
  void settle(const base::Context& ctx, notify::Notifier* n, base::Time now,
              const base::Logf& logf);

 private:
  PowerReadings& power_;
  const tz::Location zone_;
  const SleepWords& words_;
  base::Time woke_{};
  bool primed_ = false;
};

// How long a sleep lasted as the household reads it: to the minute, or to the second under one.
std::string asleepText(base::Duration slept);

}  // namespace pelmor::host
