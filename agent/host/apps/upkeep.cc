/*
 * Decides on each call whether a piece of upkeep is due and asks the guest to do it. Clock samples
 * are taken within the call. The history check and the files tick are started in one call and
 * collected in a later one, with the outstanding work remembered in the checker or scheduler the
 * caller passes in. That state must therefore outlive the calls, and a pending collection comes
 * before any new start. Reports end in log lines and alerts, where a resolved alert shares its key
 * with the open one it closes.
 */
#include "agent/host/apps/upkeep.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent/host/core/beat.h"
#include "agent/host/core/fire_alert.h"
#include "agent/host/core/timezone.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/tz/layouts.h"

namespace pelmor::host {
namespace {

// The trailing slash matters: the app name is appended directly, so immich gives
// /var/lib/pelmor/data/immich.
constexpr std::string_view kDataRoot = "/var/lib/pelmor/data/";
constexpr std::string_view kHomeAssistant = "home-assistant";

bool hasApp(const Config& cfg, std::string_view name) {
  for (const AppSpec& app : cfg.apps) {
    if (app.name == name) return true;
  }
  return false;
}

// Quotes each text so that spaces inside one cannot be taken for the separator; no texts give [].
std::string quotedList(const std::vector<std::string>& texts) {
  std::vector<std::string> quoted;
  for (const std::string& t : texts) quoted.push_back(base::Quote(t));
  return "[" + fmt::format("{}", fmt::join(quoted, " ")) + "]";
}

}  // namespace

tz::Location householdLocation() {
  const std::string name = internal::localTimezone();
  if (!name.empty()) {
    if (base::Result<tz::Location> loc = tz::LoadLocation(name)) return *loc;
  }
  // UTC is the last resort, so the caller gets a zone even when the local one cannot be loaded.
  return tz::LoadLocal().value_or(tz::UTC());
}

// Gives nullopt when the guest cannot list members, when the listing fails and when no member
// yields a time. The caller treats all three alike, as no recent sample known.
std::optional<base::Time> newestMember(const base::Context& ctx, memberTaker& guest,
                                       std::string_view app) {
  if (!guest.SupportsMembers()) return std::nullopt;
  base::Result<std::vector<manifest::SnapshotEntry>> members = guest.Members(ctx, app);
  if (!members) return std::nullopt;
  std::optional<base::Time> newest;
  for (const manifest::SnapshotEntry& e : *members) {
    std::optional<base::Time> at = manifest::SnapshotMemberTime(e.member);
    // Members without a readable time are skipped, and the maximum is kept, so the order of the
    // listing does not matter.
    if (at && (!newest || *at > *newest)) newest = at;
  }
  return newest;
}

// Takes one member of a running app, with its metadata encoded as a JSON sidecar. The app's
// manifest is read and added only on the quiesced path, and a failure to read it ends the call
// before any snapshot is asked for.
base::Status takeRunning(const base::Context& ctx, memberTaker& guest, std::string_view app,
                         std::string_view member, std::string_view trigger, base::Time at,
                         const base::Logf& logf) {
  manifest::SnapshotMeta meta;
  meta.app = std::string(app);
  meta.trigger = std::string(trigger);
  meta.taken_at = at;
  meta.consistency = "crash";
  const std::string data_dir = std::string(kDataRoot) + std::string(app);
  if (!guest.SupportsQuiescedSnapshot()) {
    // A guest that cannot hold an app still takes the plain crash-consistent member.
    base::Result<std::string> sidecar = base::EncodeJson(meta);
    if (!sidecar) return base::Fail(sidecar.error());
    return guest.Snapshot(ctx, data_dir, member, *sidecar);
  }
  base::Result<std::string> manifest = guest.AppInstalled(ctx, app);
  if (!manifest) return base::Fail(base::Wrapf(manifest.error(), "read the running manifest"));
  meta.manifest = *manifest;
  base::Result<std::string> sidecar = base::EncodeJson(meta);
  if (!sidecar) return base::Fail(sidecar.error());
  base::Result<guestagent::QuiescedResult> taken =
      guest.QuiescedSnapshot(ctx, app, data_dir, member, *sidecar);
  if (!taken) return base::Fail(taken.error());
  // Not holding the app is no failure: the member was taken, so the reason is logged and the call
  // succeeds.
  if (!taken->held)
    logf("{} {}: taken without holding the app still ({})", app, trigger, taken->why);
  return {};
}

// Samples each app whose newest known member is at least an hour old. With a member from 10:20, a
// tick at 11:10 skips the app and one at 11:20 goes on. One app's failure is logged and does not
// stop the others.
void consider(const Config& cfg, const base::Context& ctx, memberTaker& guest,
              clockSampler& sampler, bool serving, base::Time now, const base::Logf& logf) {
  if (!serving || !guest.SupportsSnapshotMember()) return;
  for (const AppSpec& app : cfg.apps) {
    auto known = sampler.newest.find(app.name);
    if (known != sampler.newest.end() && now - known->second < kClockInterval) continue;
    // The guest is asked only when the remembered time is absent or an hour old. This finds
    // members from before the map was filled, and those taken for other triggers, which also count
    // as recent.
    if (std::optional<base::Time> newest = newestMember(ctx, guest, app.name);
        newest && now - *newest < kClockInterval) {
      sampler.newest[app.name] = *newest;
      continue;
    }
    const base::Time at = now;
    const std::string member = manifest::SnapshotMember(app.name, manifest::kTriggerClock, at);
    // Recorded before the attempt, so a failed sample is tried again after an hour and not on the
    // next tick.
    sampler.newest[app.name] = at;
    if (base::Status s =
            takeRunning(ctx, guest, app.name, member, manifest::kTriggerClock, at, logf);
        !s) {
      logf("clock {}: could not take a sample ({})", app.name, s.error());
    } else {
      logf("clock {}: took {}", app.name, member);
    }
  }
}

void checkRecorder(const Config& cfg, const base::Context& ctx, recorderChecker& guest,
                   dbChecker& checker, bool serving, base::Time now, notify::Notifier* n,
                   const base::Logf& logf) {
  if (!serving || !hasApp(cfg, kHomeAssistant)) return;
  // Comes before the time window, so a check started at 06:29 is still collected after 06:30.
  if (checker.isWaiting()) {
    collectRecorder(cfg, ctx, guest, checker, n, logf);
    return;
  }
  const tz::CivilTime local = checker.loc.At(now);
  const std::string today = tz::FormatDate(local);
  if (today == checker.done) return;
  const int minutes = local.hour * 60 + local.minute;
  // One unsigned comparison tests both ends. 05:30 gives 0 and 06:29 gives 59, both inside; 06:30
  // gives 60 and is out; 05:29 gives -1, which wraps to a huge value and is out too.
  if (static_cast<unsigned>(minutes - kDBCheckAt) >= static_cast<unsigned>(kDBCheckWindow)) return;
  // Set before the call, so a start that fails is not repeated on every tick of the window; the
  // next try is on another date.
  checker.done = today;
  auto [call, cancel] = base::WithTimeout(ctx, kDBCallTimeout);
  base::Result<bool> started = guest.HassDBCheck(call);
  cancel();
  if (!started) {
    logf("hass-db: could not start the nightly check: {}", started.error());
    return;
  }
  if (!*started) {
    logf("hass-db: the guest has a check running or a report waiting; collecting that one");
  }
  // Also reached when the guest answered false, since there is then something to collect as well.
  checker.waiting = now;
}

void collectRecorder(const Config& cfg, const base::Context& ctx, recorderChecker& guest,
                     dbChecker& checker, notify::Notifier* n, const base::Logf& logf) {
  auto [call, cancel] = base::WithTimeout(ctx, kDBCallTimeout);
  base::Result<guestagent::hass::DBCheckState> state = guest.HassDBCheckResult(call);
  cancel();
  // A failed poll leaves waiting set, so the next tick asks again.
  if (!state) return;
  if (!state->report) {
    if (state->running) return;
    // Neither running nor reported: stop waiting. The date in done keeps a second check from
    // starting today.
    logf("hass-db: tonight's check left no report");
    checker.waiting = {};
    return;
  }
  // Cleared before the report is acted on, so a failed restore is not run again from the same
  // report.
  checker.waiting = {};
  const guestagent::hass::DBReport& r = *state->report;
  logf("hass-db: verdict={} checked={} candidate={} {}", base::Quote(r.verdict), r.checked,
       r.candidate, r.why);
  // Carries the key of the damaged alert, so firing it closes one left open by an earlier night.
  // Used after a passed check and after a repair.
  const notify::Alert intact = {
      "recorder-damaged", std::string(notify::kResolved), "",
      "Pelmor: Home Assistant's history is intact again",
      fmt::format("Home Assistant's history database on machine {} passed its check.", cfg.node)};
  if (r.verdict != "corrupt") {
    fireAlert(ctx, n, logf, intact);
    return;
  }
  // Nothing to restore from, so the alert carries the guest's own reason.
  if (r.candidate.empty()) {
    fireAlert(ctx, n, logf, recorderAlert(cfg.node, r.why, std::nullopt, checker.loc));
    return;
  }
  // The restore may take minutes; the loop counts as alive for as long as it stays in budget.
  auto [restore, end] = cfg.beat != nullptr ? cfg.beat->budget(ctx, kDBRestoreBudget)
                                            : base::WithTimeout(ctx, kDBRestoreBudget);
  // Runs within the tick, so the rest of the loop waits for it, up to the 600-second budget.
  base::Status restored = guest.HassDBRestore(restore, r.candidate);
  end();
  if (!restored) {
    logf("hass-db: the restore from {} failed: {}", r.candidate, restored.error());
    fireAlert(ctx, n, logf,
              recorderAlert(cfg.node, restored.error().message(), std::nullopt, checker.loc));
    return;
  }
  const base::Time from = r.candidate_at ? r.candidate_at->time : base::Time{};
  // A filled `from` selects the repaired event; nullopt would open the damaged alert.
  fireAlert(ctx, n, logf, recorderAlert(cfg.node, "", from, checker.loc));
  // The repaired event has a key of its own and closes nothing, so the damaged alert is resolved
  // separately.
  fireAlert(ctx, n, logf, intact);
}

notify::Alert recorderAlert(const std::string& node, const std::string& why,
                            std::optional<base::Time> from, const tz::Location& zone) {
  if (from) {
    // Converted to the household's zone, so the message shows the day and time as its clocks did.
    const tz::CivilTime at = zone.At(*from);
    return {"recorder-repaired", std::string(notify::kEvent), std::string(notify::kInfo),
            "Pelmor: Home Assistant's history was repaired",
            fmt::format("Home Assistant's history database on machine {} was damaged. Pelmor put "
                        "back the last good copy, from {}, {}; history recorded after that is "
                        "lost. Undoing \"Restored corrupted database\" in the app's History puts "
                        "the damaged copy back.",
                        node, tz::FormatWeekdayDayMonth(at), tz::FormatClock(at))};
  }
  return {"recorder-damaged", std::string(notify::kOpen), std::string(notify::kWarning),
          "Pelmor: Home Assistant's history is damaged",
          fmt::format("Home Assistant's history database on machine {} is damaged and pelmor "
                      "could not repair it ({}). Home Assistant will start an empty history when "
                      "it next reads the damaged part.",
                      node, why)};
}

void tickFiles(const Config& cfg, const base::Context& ctx, filesTicker& guest,
               filesTickScheduler& scheduler, bool serving, base::Time now, notify::Notifier* n,
               const base::Logf& logf) {
  if (!serving || !guest.SupportsFilesTick()) return;
  // No new tick starts while one is outstanding, however long it takes.
  if (scheduler.waiting) {
    collectFilesTick(cfg, ctx, guest, scheduler, n, logf);
    return;
  }
  // A zero last means no tick was started yet, so the first is due at once. After a start at
  // 12:00:00, 12:04:59 is too early and 12:05:00 is due.
  if (scheduler.last != base::Time{} && now - scheduler.last < kFilesTickEvery) return;
  // Counted from the start and set even if the start fails, so a failing guest is asked every five
  // minutes, not on every tick.
  scheduler.last = now;
  auto [call, cancel] = base::WithTimeout(ctx, kDBCallTimeout);
  base::Result<bool> started = guest.FilesTick(call);
  cancel();
  if (!started) {
    logf("files tier: could not start the tick: {}", started.error());
    return;
  }
  if (!*started) {
    logf("files tier: the guest has a tick running or a report waiting; collecting that one");
  }
  scheduler.waiting = true;
}

void collectFilesTick(const Config& cfg, const base::Context& ctx, filesTicker& guest,
                      filesTickScheduler& scheduler, notify::Notifier* n, const base::Logf& logf) {
  auto [call, cancel] = base::WithTimeout(ctx, kDBCallTimeout);
  base::Result<guestagent::FilesTickState> state = guest.FilesTickResult(call);
  cancel();
  // Still waiting after a failed poll; the next tick polls again.
  if (!state) return;
  if (!state->report) {
    if (state->running) return;
    logf("files tier: the tick left no report");
    scheduler.waiting = false;
    return;
  }
  scheduler.waiting = false;
  const guestagent::FilesTickReport& r = *state->report;
  // Lists are logged as counts, except the errors, which are written out.
  logf(
      "files tier: cap={} free={} target={} slack={} took={} pruned={} shed={} expired={} "
      "short={} errors={}",
      r.files_cap, r.files_free, r.target, r.slack, r.taken.size(), r.pruned.size(), r.shed.size(),
      r.expired.size(), r.fell_short, quotedList(r.errors));
  // With volume 0 no alert is sent either way, so one already open stays as it is.
  if (r.volume != 0) fireAlert(ctx, n, logf, filesStorageAlert(cfg.node, r));
}

// Both outcomes use one key, so a later tick that did not fall short resolves the warning.
notify::Alert filesStorageAlert(const std::string& node, const guestagent::FilesTickReport& r) {
  if (!r.fell_short) {
    return {"files-storage-short", std::string(notify::kResolved), "",
            "Pelmor: there is room for your files again",
            fmt::format("The space for your apps' files on machine {} has room again.", node)};
  }
  // A negative free figure is shown as 0.0, and GB is decimal: 3,480,000,000 bytes reads as 3.5
  // GB.
  const double free_gb = static_cast<double>(std::max<int64_t>(r.files_free, 0)) / 1e9;
  return {"files-storage-short", std::string(notify::kOpen), std::string(notify::kWarning),
          "Pelmor: storage for your files is running out",
          fmt::format("Storage on machine {} is running low: {:.1f} GB is left for your apps' "
                      "files, and pelmor cannot make more room by removing older versions of them "
                      "without losing the last five days. When it runs out, new uploads will "
                      "fail; your apps keep running, and none of them can take the last of the "
                      "space from the others.",
                      node, free_gb)};
}

}  // namespace pelmor::host
