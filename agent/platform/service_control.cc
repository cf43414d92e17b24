/*
 * Turns single calls to the service manager into bounded operations: a request is sent, then the
 * state is polled until it is reached, the deadline passes or the context is cancelled. Stopping
 * escalates from a stop request to ending the process, and powering off the guest escalates from
 * the power button to removing its unit. The exported functions open the service by name or pass
 * default timings to the versions in the internal namespace, where tests can shorten the waits. No
 * state is kept between calls, so each decision rests on a fresh answer.
 */
#include "agent/platform/service_control.h"

#include "agent/platform/qemu_launch.h"
#include "agent/platform/qemu_spec.h"
#include "agent/platform/qmp.h"
#include "base/duration.h"

namespace pelmor::platform {

namespace internal {

constexpr uint32_t kErrorServiceNeverStarted = 1077;

bool stoppedStatus(const ServiceStatus& s) {
  return s.state == ServiceStatus::kStopped &&
         (s.win32_exit_code == 0 || s.win32_exit_code == kErrorServiceNeverStarted) &&
         s.service_exit_code == 0;
}

namespace {

base::Error askError(std::string_view name, const base::Error& cause) {
  return base::Wrapf(cause, "ask {} its state", name);
}

}  // namespace

base::Result<bool> waitStopped(const base::Context& ctx, Service& service, std::string_view name,
                               base::Duration bound, base::Duration poll) {
  // Returns true once stopped and false when the bound runs out; an error means the query failed
  // or ctx was cancelled. The state is read before the clock, so a bound of zero still gives one
  // query and then answers at once, which stopService relies on.
  base::SteadyTime deadline = std::chrono::steady_clock::now() + bound;
  while (true) {
    base::Result<ServiceStatus> status = service.Query();
    if (!status) return base::Fail(askError(name, status.error()));
    if (status->state == ServiceStatus::kStopped) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!ctx.WaitFor(poll)) return base::Fail(ctx.Cause().error());
  }
}

base::Status startService(const base::Context& ctx, ServiceControl& control, std::string_view name,
                          const serviceTimings& timings) {
  auto service = control.Open(name, ServiceAccess::kStart);
  if (!service) return base::Fail(service.error());
  // A service that is already running is no failure here: the loop below still checks that it
  // reaches the running state.
  if (auto s = (*service)->Start(); !s && !s.error().Is(kErrServiceAlreadyRunning)) {
    return base::Fail(base::Wrapf(s.error(), "start {}", name));
  }
  base::SteadyTime deadline = std::chrono::steady_clock::now() + timings.start_bound;
  while (true) {
    base::Result<ServiceStatus> status = (*service)->Query();
    if (!status) return base::Fail(askError(name, status.error()));
    // Stopped after an accepted start means the program ended early, so waiting longer is
    // pointless. States other than stopped and running, such as start-pending, keep the loop going
    // until the deadline.
    if (status->state == ServiceStatus::kStopped) {
      return base::Fail(base::Errorf("start {}: it stopped while starting (exit code {})", name,
                                     status->win32_exit_code));
    }
    if (status->state == ServiceStatus::kRunning) return {};
    if (std::chrono::steady_clock::now() >= deadline) {
      return base::Fail(base::Errorf("start {}: still starting after {}", name,
                                     base::FormatDuration(timings.start_bound)));
    }
    if (!ctx.WaitFor(timings.poll)) return base::Fail(ctx.Cause().error());
  }
}

base::Status stopService(const base::Context& ctx, ServiceControl& control, std::string_view name,
                         base::Duration patience, const base::Logf& logf,
                         const serviceTimings& timings) {
  auto service = control.Open(name, ServiceAccess::kAll);
  if (!service) return base::Fail(service.error());
  // A failure of this first query is not returned: the stop is still tried, and waitStopped
  // reports the error if the service still cannot be asked.
  base::Result<ServiceStatus> first = (*service)->Query();
  if (first && first->state == ServiceStatus::kStopped) return {};

  base::Duration bound = patience.count() == 0 ? kServiceStopBound : patience;
  if (auto s = (*service)->SendStop(); !s) {
    logf("{} took no stop ({}); ending its process", name, s.error().message());
    // With no stop under way there is nothing to be patient for. Zero makes waitStopped look just
    // once, which catches a service that stopped by itself meanwhile, and keeps the "did not stop
    // within" message below from being logged as well.
    bound = base::Duration::zero();
  }
  base::Result<bool> stopped = waitStopped(ctx, **service, name, bound, timings.poll);
  if (!stopped) return base::Fail(stopped.error());
  if (*stopped) return {};

  // waitStopped hands back no status, so the process id is read anew, as close as possible to the
  // moment it is used.
  base::Result<ServiceStatus> status = (*service)->Query();
  if (!status) return base::Fail(askError(name, status.error()));
  if (bound > base::Duration::zero()) {
    logf("{} did not stop within {}; ending its process", name, base::FormatDuration(bound));
  }
  // Id 0 means that no process is known to end; the last wait still runs, since the service may be
  // about to stop.
  if (status->process_id != 0) {
    if (auto s = control.EndProcess(status->process_id); !s) {
      return base::Fail(base::Wrapf(s.error(), "end {}'s process {}", name, status->process_id));
    }
  }
  stopped = waitStopped(ctx, **service, name, timings.after_end, timings.poll);
  if (!stopped) return base::Fail(stopped.error());
  if (*stopped) return {};
  return base::Fail(base::Errorf("{} has not stopped {} after its process was ended", name,
                                 base::FormatDuration(timings.after_end)));
}

base::Status powerOffGuest(const base::Context& ctx, UnitRunner& units, const std::string& qmp_sock,
                           const base::Logf& logf, const powerOffTimings& timings) {
  const std::string unit(kGuestUnit);
  // The timeout covers the whole exchange with the guest: by default 75 s around a grace of 60 s,
  // which leaves 15 s for the rest of ShutdownVM. The later wait for the process uses ctx itself
  // and has its own bound.
  auto [bounded, release] = base::WithTimeout(ctx, timings.bound);
  base::Status pressed = ShutdownVM(bounded, qmp_sock, timings.grace);
  release();
  base::Result<uint32_t> count = units.ActiveProcesses(unit);
  // A failed press matters only while the unit still has processes. With none left, or no count to
  // be had, the guest counts as off and the call succeeds.
  if (!pressed) {
    if (count && *count > 0) {
      logf("the guest did not power down after the power button ({}); ending it",
           pressed.error().message());
      return RemoveUnit(units, unit);
    }
    return {};
  }
  // The powerdown went through, yet the guest's process may outlive it for a moment. It gets
  // exit_bound, 30 s by default, before the unit is removed; a count that fails is read as a unit
  // that is gone.
  if (!count || *count == 0) return {};
  logf("waiting for the guest's process to exit");
  base::SteadyTime deadline = std::chrono::steady_clock::now() + timings.exit_bound;
  while (true) {
    count = units.ActiveProcesses(unit);
    if (!count || *count == 0) return {};
    if (std::chrono::steady_clock::now() >= deadline) {
      logf("the guest's process has not exited {} after its powerdown; ending it",
           base::FormatDuration(timings.exit_bound));
      return RemoveUnit(units, unit);
    }
    if (!ctx.WaitFor(timings.poll)) return base::Fail(ctx.Cause().error());
  }
}

}  // namespace internal

base::Status StartService(const base::Context& ctx, ServiceControl& control,
                          std::string_view name) {
  // The empty braces take the default member values of serviceTimings: a poll each 250 ms and a
  // start bound of 60 s.
  return internal::startService(ctx, control, name, {});
}

base::Status StopService(const base::Context& ctx, ServiceControl& control, std::string_view name,
                         base::Duration patience, const base::Logf& logf) {
  return internal::stopService(ctx, control, name, patience, logf, {});
}

base::Result<bool> ServiceRunning(ServiceControl& control, std::string_view name) {
  auto service = control.Open(name, ServiceAccess::kQuery);
  if (!service) return base::Fail(service.error());
  base::Result<ServiceStatus> status = (*service)->Query();
  if (!status) return base::Fail(base::Wrapf(status.error(), "ask {} its state", name));
  return status->state == ServiceStatus::kRunning;
}

bool ServiceNotStopped(ServiceControl& control, std::string_view name) {
  auto service = control.Open(name, ServiceAccess::kQuery);
  // An error becomes false here and in the return below, so false does not prove that the service
  // is stopped; ServiceStopped keeps the two apart.
  if (!service) return false;
  base::Result<ServiceStatus> status = (*service)->Query();
  return status && status->state != ServiceStatus::kStopped;
}

base::Result<bool> ServiceStopped(ServiceControl& control, std::string_view name) {
  auto service = control.Open(name, ServiceAccess::kQuery);
  if (!service) return base::Fail(service.error());
  base::Result<ServiceStatus> status = (*service)->Query();
  if (!status) return base::Fail(base::Wrapf(status.error(), "ask {} its state", name));
  return internal::stoppedStatus(*status);
}

base::Status PowerOffGuest(const base::Context& ctx, UnitRunner& units, const std::string& qmp_sock,
                           const base::Logf& logf) {
  return internal::powerOffGuest(ctx, units, qmp_sock, logf, {});
}

}  // namespace pelmor::platform
