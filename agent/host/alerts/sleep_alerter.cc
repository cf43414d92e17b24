/*
 * Reports each new sleep or shutdown as an event plus a standing warning, and resolves the warning
 * after a quiet week. The power readings give the last sleep, and the alerter remembers the wake
 * time it last handled, so repeated readings of one sleep are told once. The quiet week is
 * measured from the alert store's own history, so it needs a notifier that is an AlertStore.
 * Wording that depends on the platform comes from a SleepWords table.
 */
#include "agent/host/alerts/sleep_alerter.h"

#include <fmt/format.h>

#include "agent/host/alerts/alert_store.h"
#include "agent/host/core/fire_alert.h"
#include "base/duration.h"
#include "base/tz/layouts.h"

namespace pelmor::host {

const SleepWords& WindowsSleepWords() {
  // The texts start with a space because they are appended straight after a full sentence.
  static const SleepWords words{
      .asked =
          " Pelmor keeps this computer awake by itself, so the sleep was asked for: a closed lid, "
          "the power button, or Sleep from the Start menu.",
      .each_asked =
          " Pelmor keeps this computer awake by itself, so each was asked for: a closed lid, the "
          "power button, Sleep or Shut down from the Start menu.",
      .lid_advice =
          " This computer sleeps when its lid is closed while plugged in. To keep it serving with "
          "the lid shut, open Control Panel > Power Options > Choose what closing the lid does, "
          "and set \"When I close the lid\" (Plugged in) to Do nothing. Or, in PowerShell as "
          "administrator: powercfg /setacvalueindex SCHEME_CURRENT SUB_BUTTONS LIDACTION 0; "
          "powercfg /setactive SCHEME_CURRENT",
  };
  return words;
}

const SleepWords& LinuxSleepWords() {
  // Nothing here holds a Linux machine awake, and its readings cannot tell what the lid does.
  static const SleepWords words{
      .asked =
          " Something asked it to suspend: a closed lid, the power button, the desktop's Suspend, "
          "or its power settings.",
      .each_asked =
          " Each was asked for: a closed lid, the power button, the desktop's Suspend or Power "
          "Off, or its power settings.",
      .lid_advice = "",
  };
  return words;
}

const SleepWords& ThisPlatformSleepWords() {
#ifdef _WIN32
  return WindowsSleepWords();
#else
  return LinuxSleepWords();
#endif
}

std::string asleepText(base::Duration slept) {
  // 40 s rounds up to "1m0s", but 29 s would round to zero minutes, so it is rounded to seconds
  // instead and reads "29s".
  base::Duration rounded = base::RoundDuration(slept, std::chrono::minutes(1));
  if (rounded < std::chrono::minutes(1)) {
    rounded = base::RoundDuration(slept, std::chrono::seconds(1));
  }
  return base::FormatDuration(rounded);
}

void sleepAlerter::observe(const base::Context& ctx, notify::Notifier* n, const std::string& node,
                           const base::Logf& logf, base::Time now) {
  // Tell first: a sleep just found is then already in the store's history, and settle does not
  // resolve the warning it has just opened.
  tell(ctx, n, node, logf);
  settle(ctx, n, now, logf);
}

void sleepAlerter::tell(const base::Context& ctx, notify::Notifier* n, const std::string& node,
                        const base::Logf& logf) {
  const std::optional<PowerReadings::Sleep> r = power_.LastSleep();
  if (!r) return;
  // The first readable reading may be a sleep from before the start, so it is only remembered. An
  // unreadable one leaves the alerter unprimed.
  if (!primed_) {
    woke_ = r->woke;
    primed_ = true;
    return;
  }
  // A default wake time means no sleep is known. The difference is also below the limit when the
  // wake lies before the remembered one, so older readings are dropped too.
  if (r->woke == base::Time{} || r->woke - woke_ < kSleepSameWake) return;
  woke_ = r->woke;

  const std::string asleep = asleepText(r->woke - r->slept);
  const std::string from = tz::FormatWeekdayDayMonthClock(zone_.At(r->slept));
  const std::string to = tz::FormatClock(zone_.At(r->woke));
  const std::optional<bool> shut_down = power_.FastStartup(r->slept);
  std::string title, body, advice;
  // An unknown answer is treated as a sleep.
  if (shut_down.value_or(false)) {
    title = "Pelmor: this computer was shut down";
    body = fmt::format(
        "machine {} was shut down from {} to {} ({}), and Pelmor's apps, Home Assistant "
        "included, were unreachable for that time. They came back by themselves when it was "
        "turned on.",
        node, from, to, asleep);
  } else {
    title = "Pelmor: this computer was asleep";
    body = fmt::format(
        "machine {} was asleep from {} to {} ({}), and Pelmor's apps, Home Assistant included, "
        "were unreachable for that time.{}",
        node, from, to, asleep, words_.asked);
    // Lid advice stays empty after a shutdown, which changing the lid setting would not have
    // prevented.
    if (power_.LidAction() == "sleeps") advice = words_.lid_advice;
  }
  fireAlert(ctx, n, logf,
            {"host-asleep", std::string(notify::kEvent), std::string(notify::kInfo), title,
             body + advice});
  fireAlert(ctx, n, logf,
            {"host-sleeps", std::string(notify::kOpen), std::string(notify::kWarning),
             "Pelmor: your apps stop while this computer sleeps or is off",
             fmt::format("machine {} has been asleep or shut down while it serves, and Pelmor's "
                         "apps, Home Assistant included, are unreachable for as long as it is; "
                         "each time is listed under Activity.{} This notice closes after a week "
                         "without one.",
                         node, words_.each_asked) +
                 advice});
}

void sleepAlerter::settle(const base::Context& ctx, notify::Notifier* n, base::Time now,
                          const base::Logf& logf) {
  // Other notifiers have no history to ask, so with them the warning is never resolved from here.
  auto* store = dynamic_cast<AlertStore*>(n);
  if (store == nullptr) return;
  // Looks up the event's key, not the warning's: each reported sleep restarts the week. At exactly
  // seven days the warning resolves, and with no event on record the resolve is sent as well.
  if (std::optional<notify::Record> last = store->latest("host-asleep");
      last && now - last->at.time < kSleepQuiet) {
    return;
  }
  fireAlert(ctx, n, logf,
            {"host-sleeps", std::string(notify::kResolved), "",
             "Pelmor: this computer has not slept for a week", ""});
}

}  // namespace pelmor::host
