/*
 * Turns the app states of one tick into alerts, with a key per app. An app that stays down for
 * kAppDownFor gets a critical alert, and one that works again, or that this machine no longer
 * serves, gets a resolving one. The one state kept between calls is down_, which maps an app's
 * name to the time it was first seen down, so the same object has to see successive ticks. What
 * was already fired is not remembered: an unchanged state reaches fireAlert again on the next
 * tick.
 */
#include "agent/host/alerts/app_alerter.h"

#include <fmt/format.h>

#include <chrono>
#include <set>

#include "agent/host/core/fire_alert.h"

namespace pelmor::host {

void appAlerter::observe(const base::Context& ctx, notify::Notifier* n, const std::string& node,
                         bool known, bool serving, const std::vector<api::AppStatus>& apps,
                         base::Time now, const base::Logf& logf) {
  if (!down_) down_.emplace();
  std::set<std::string> listed;
  for (const api::AppStatus& s : apps) listed.insert(s.name);
  // An app that leaves the list loses its timer, so if it is listed again later its ten minutes
  // start anew.
  std::erase_if(*down_, [&](const auto& entry) { return !listed.contains(entry.first); });

  for (const api::AppStatus& s : apps) {
    const std::string key = "app:" + s.name;
    // A failed status reading does not count as a handover; the apps are then judged by their
    // listed state.
    if (known && !serving) {
      down_->erase(s.name);
      fireAlert(ctx, n, logf,
                {key, std::string(notify::kResolved), "", "Pelmor: " + s.name + " handed over",
                 fmt::format("machine {} no longer runs {}; the machine holding your data does, "
                             "and says so if it is not working.",
                             node, s.name)});
      continue;
    }
    if (s.state == "running" && s.health == "healthy") {
      down_->erase(s.name);
      fireAlert(ctx, n, logf,
                {key, std::string(notify::kResolved), "", "Pelmor: " + s.name + " is working again",
                 fmt::format("{} is running and answering on machine {}.", s.name, node)});
      continue;
    }
    // Neither working nor down, such as running with a health not yet settled: a timer already
    // started keeps its first time.
    if (s.state != "stopped" && s.health != "unhealthy") continue;
    // try_emplace leaves an existing time alone. An app first seen down at 12:00:00 alerts from
    // 12:10:00 on, as exactly ten minutes is enough.
    auto [since, fresh] = down_->try_emplace(s.name, now);
    if (now - since->second < kAppDownFor) continue;
    const char* how =
        s.state == "running" ? "has been running without answering" : "has not been running";
    fireAlert(ctx, n, logf,
              {key, std::string(notify::kOpen), std::string(notify::kCritical),
               "Pelmor: " + s.name + " is not working",
               fmt::format("{} {} on machine {} for over {} minutes. The rest of the machine is "
                           "unaffected.",
                           s.name, how, node,
                           std::chrono::duration_cast<std::chrono::minutes>(kAppDownFor).count())});
  }
}

}  // namespace pelmor::host
