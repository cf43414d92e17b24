/*
 * Carries out the uninstall's steps that come before the files: stopping the node, deleting its
 * services and taking its network down. stopNode stops both services through stopApp, then powers
 * the guest off, and removeServices runs it before deleting anything. An error ends those steps at
 * once, except for the update task's. removeNetwork, once its record is read, goes on past
 * failures and returns them joined. deletableState stands apart and decides from the paths alone
 * whether the state folder may be deleted.
 */
#include "agent/host/install/uninstall.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "agent/host/install/install.h"
#include "agent/host/network/bridge_record.h"
#include "agent/host/service/install_files.h"
#include "agent/host/service/warden.h"
#include "agent/host/service/warden_program.h"
#include "agent/platform/linux_service_control.h"
#include "agent/platform/qemu_launch.h"
#include "agent/platform/qemu_spec.h"
#include "agent/selfupdate/layout.h"
#include "base/duration.h"
#include "base/input_file.h"

namespace pelmor::host {
namespace {

// The path cleaned, and on Windows folded to one letter case.
std::string comparable(const DataFolder& layout, std::string path) {
  if (layout.separator() == '\\') {
    std::replace(path.begin(), path.end(), '/', '\\');
    std::transform(path.begin(), path.end(), path.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    while (path.size() > 3 && path.ends_with('\\')) path.pop_back();
    return path;
  }
  // Resolves .. in the text without asking the disk, so /var/lib/pelmor-host/../x compares as
  // /var/lib/x.
  std::string clean = std::filesystem::path(path).lexically_normal().generic_string();
  while (clean.size() > 1 && clean.ends_with('/')) clean.pop_back();
  return clean;
}

// `path` is `folder` or lies inside it.
bool within(const DataFolder& layout, const std::string& folder, const std::string& path) {
  const std::string f = comparable(layout, folder), p = comparable(layout, path);
  if (p == f) return true;
  // The separator check keeps /var/lib/pelmor-hostile out of /var/lib/pelmor-host: the text starts
  // alike, but an i follows.
  return p.size() > f.size() && p.starts_with(f) && p[f.size()] == layout.separator();
}

// Turns the error for a missing service into success, so the uninstall can run again once its
// services are gone. Other errors pass through.
base::Status absentIsFine(base::Status s) {
  if (!s && s.error().Is(platform::kErrServiceDoesNotExist)) return {};
  return s;
}

}  // namespace

bool deletableState(const DataFolder& layout, const std::string& prefix,
                    const std::string& folder) {
  if (folder.empty() || !layout.Absolute(folder)) return false;
  const std::string clean = comparable(layout, folder);
  if (comparable(layout, layout.Dir(clean)) == clean) return false;  // a root
  // within also accepts the prefix itself, so the second test is what makes this strictly inside.
  return within(layout, prefix, folder) && comparable(layout, prefix) != clean;
}

base::Result<bool> stopApp(const base::Context& ctx, platform::ServiceControl& services,
                           std::string_view name, const base::Logf& log, base::Clock& clock) {
  base::Result<std::unique_ptr<platform::Service>> service =
      services.Open(name, platform::ServiceAccess::kAll);
  if (!service) return false;
  auto query = [&]() -> base::Result<platform::ServiceStatus> {
    base::Result<platform::ServiceStatus> st = (*service)->Query();
    if (!st) return base::Fail(base::Wrapf(st.error(), "asking the {} service its state", name));
    return st;
  };
  base::Result<platform::ServiceStatus> st = query();
  if (!st) return base::Fail(st.error());
  if (st->state == platform::ServiceStatus::kStopped) return false;
  log("stopping the {} service", name);
  if (st->state != platform::ServiceStatus::kStopPending) {
    if (base::Status s = (*service)->SendStop(); !s) {
      return base::Fail(base::Wrapf(s.error(), "stopping the {} service", name));
    }
  }
  // The loop queries before it checks the deadline, so a stop that shows exactly at 120 s still
  // counts.
  const base::SteadyTime deadline = clock.SteadyNow() + kServiceStopWait;
  while (true) {
    st = query();
    if (!st) return base::Fail(st.error());
    if (st->state == platform::ServiceStatus::kStopped) return true;
    if (clock.SteadyNow() >= deadline) {
      return base::Fail(base::Errorf("the {} service has not stopped {} after it was asked to",
                                     name, base::FormatDuration(kServiceStopWait)));
    }
    if (!clock.Sleep(ctx, std::chrono::seconds(1))) return base::Fail(ctx.Err().error());
  }
}

base::Status stopNode(const base::Context& ctx, platform::ServiceControl& services,
                      platform::UnitRunner& units, const std::string& qmp_sock,
                      const base::Logf& log, base::Clock& clock) {
  // An error from either service returns before the power-off, so the guest is not shut down under
  // an agent that may still run.
  base::Result<bool> warden = stopApp(ctx, services, kWardenService, log, clock);
  if (!warden) return base::Fail(warden.error());
  base::Result<bool> agent = stopApp(ctx, services, kAgentService, log, clock);
  if (!agent) return base::Fail(agent.error());
  if (*agent) log("powering the guest off cleanly");
  return platform::PowerOffGuest(ctx, units, qmp_sock, log);
}

base::Status removeServices(const base::Context& ctx, UninstallDeps& d, const base::Logf& log) {
  endTrays(d.processes);
  if (base::Status s = stopNode(ctx, d.services, d.units, d.cfg.qmp_sock, log, d.clock); !s) {
    return s;
  }
  if (base::Status s = platform::RemoveUnit(d.units, platform::kGuestUnit); !s) return s;
  for (std::string_view name : {kWardenService, kAgentService}) {
    if (base::Status s = absentIsFine(d.registry.Delete(name)); !s) {
      return base::Fail(base::Wrapf(s.error(), "deleting the {} service", name));
    }
  }
  // A missing task lands here too, so a second uninstall logs one line and goes on.
  if (base::Status s = d.registry.Delete(selfupdate::kDefaultUpdateTask); !s) {
    log("the update task: {}", s.error());
  }
  return {};
}

base::Status removeNetwork(const base::Context& ctx, UninstallDeps& d, const base::Logf& log) {
  const std::string path = d.roots.folder.Join({d.cfg.StateDir(), kBridgeRecordName});
  // The record holds the settings to give back to the adapter, so a failed read ends the step
  // before the bridge is touched.
  base::Result<BridgeRecordRead> record = ReadBridgeRecord(path);
  if (!record) {
    const base::Error& err = record.error();
    if (err.message().starts_with("reading ")) return base::Fail(err);
    return base::Fail(base::Wrapf(err, "reading {}", path));
  }
  std::vector<base::Error> errs;
  // The record is deleted only once the bridge is down. After a failure it stays, and a later run
  // still finds the adapter's settings.
  if (base::Status s = d.destroy_bridge(ctx, OffloadOf(record->record)); !s) {
    errs.push_back(s.error());
  } else if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    errs.push_back(base::Error::FromErrno(errno, "remove", path));
  }
  if (base::Status s = removeTapDriver(ctx, d, log); !s) errs.push_back(s.error());
  removeNetworkSettings(ctx, d, errs);
  return base::Join(errs);
}

base::Status removeTapDriver(const base::Context& ctx, UninstallDeps& d, const base::Logf& log) {
  const std::string marker = d.roots.folder.Join({d.cfg.StateDir(), "tap-installed"});
  // Without the marker the driver is left alone and that is a success. A marker that cannot be
  // read also keeps the driver, but is reported.
  if (base::Result<base::FileStat> st = base::Lstat(marker); !st) {
    if (st.error().Errno() == ENOENT) return {};
    const base::Error& cause = st.error();
    return base::Fail(base::Error::Wrapping(
        fmt::format("reading {}: {} -- the TAP driver was kept", marker, cause), {cause}));
  }
  // Looks every 500 ms for up to 15 s. Running out of time keeps the driver and still succeeds, so
  // another adapter does not fail the uninstall.
  const base::SteadyTime deadline = d.clock.SteadyNow() + kTapGoneBound;
  while (d.tap_installed()) {
    if (d.clock.SteadyNow() >= deadline) {
      log("kept the TAP driver: another TAP adapter on this machine still uses it");
      return {};
    }
    if (!d.clock.Sleep(ctx, std::chrono::milliseconds(500))) return base::Fail(ctx.Err().error());
  }
  return d.remove_tap_driver(ctx, log);
}

}  // namespace pelmor::host
