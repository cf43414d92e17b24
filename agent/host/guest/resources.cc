/*
 * Asks the guest for one resource reading under a five-second deadline and formats such a reading
 * as text to append to a status line. The two functions share no state: the first returns a
 * NodeResources value, and the second takes a pointer to one so that null can stand for no
 * reading.
 */
#include "agent/host/guest/resources.h"

#include <fmt/format.h>

namespace pelmor::host {

telemetry::NodeResources resources(const Config& cfg, const base::Context& ctx,
                                   GuestReader* guest) {
  telemetry::NodeResources res;
  // A cross-cast: ResourcesReader is no base of GuestReader, so this succeeds only when the object
  // implements both. A null guest also gives null here and ends in the zero reading.
  auto* reader = dynamic_cast<ResourcesReader*>(guest);
  if (reader == nullptr) return res;
  std::map<std::string, std::string> units;
  std::string data_dir;
  for (const AppSpec& app : cfg.apps) {
    // Of two apps with the same name, the later unit wins.
    units[app.name] = app.unit;
    data_dir = app.data_dir;  // the last app's
  }
  auto [call, cancel] = base::WithTimeout(ctx, std::chrono::seconds(5));
  if (!reader->Resources(call, units, data_dir, !cfg.telemetry_path.empty(), res)) {
    res = telemetry::NodeResources{};  // what a failed call decoded is not a reading
  }
  cancel();
  res.agent_rss_kb = 0;
  res.agent_fds = 0;
  return res;
}

std::string resourceLog(const telemetry::NodeResources* res) {
  if (res == nullptr) return "";
  std::string out = fmt::format(" agentRSS={}k agentFDs={} vol={}k snaps={} load1={:.2f} kerr={}",
                                res->agent_rss_kb, res->agent_fds, res->volume_used_kb,
                                res->snapshot_count, res->load1, res->kernel_errors.size());
  out += fmt::format(" mem={}/{}k anon={}k zram={}/{}k swpin={} psi={:.2f}/{:.2f}",
                     res->mem_available_kb, res->mem_total_kb, res->anon_kb, res->zram_orig_kb,
                     res->zram_used_kb, res->pswpin, res->mem_psi_some60, res->mem_psi_full60);
  for (const telemetry::AppResources& p : res->payloads) {
    out += fmt::format(" {}[rss={}k fds={} restarts={}]", p.name, p.rss_kb, p.fds, p.restarts);
  }
  return out;
}

}  // namespace pelmor::host
