// Driving system services: start and wait, stop with patience and end the process when it does
// not stop, ask whether one runs or stopped cleanly; and the orderly power-off of the guest. The
// service manager sits behind ServiceControl (the Windows service manager in the Windows build);
// the escalation is written once above it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "agent/platform/unit_runner.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"

namespace pelmor::platform {

// A service's status as the service manager reports it.
struct ServiceStatus {
  static constexpr uint32_t kStopped = 1;
  static constexpr uint32_t kStartPending = 2;
  static constexpr uint32_t kStopPending = 3;
  static constexpr uint32_t kRunning = 4;

  uint32_t state = 0;
  uint32_t controls_accepted = 0;
  uint32_t check_point = 0;
  uint32_t wait_hint = 0;
  uint32_t process_id = 0;
  uint32_t win32_exit_code = 0;
  uint32_t service_exit_code = 0;
};

// What an opened service is used for; decides the access asked of the service manager.
enum class ServiceAccess { kQuery, kStart, kAll };

// The answers of the service manager, in its own words: Start's when the service runs already
// (ERROR_SERVICE_ALREADY_RUNNING), and those of a service that is not registered
// (ERROR_SERVICE_DOES_NOT_EXIST), a stop of one that does not run (ERROR_SERVICE_NOT_ACTIVE) and
// an operation the service was not opened for (ERROR_ACCESS_DENIED).
inline constexpr base::Sentinel kErrServiceAlreadyRunning{
    "An instance of the service is already running."};
inline constexpr base::Sentinel kErrServiceDoesNotExist{
    "The specified service does not exist as an installed service."};
inline constexpr base::Sentinel kErrServiceNotActive{"The service has not been started."};
inline constexpr base::Sentinel kErrServiceAccessDenied{"Access is denied."};

// One opened service; closed when destroyed.
class Service {
 public:
  virtual ~Service() = default;
  virtual base::Result<ServiceStatus> Query() = 0;
  // Asks the manager to start it without arguments.
  virtual base::Status Start() = 0;
  // Sends the stop control.
  virtual base::Status SendStop() = 0;
};

class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  // Opens the service by name ("the service manager: %w" or "open %s: %w" on failure).
  virtual base::Result<std::unique_ptr<Service>> Open(std::string_view name,
                                                      ServiceAccess access) = 0;
  // Ends a process (exit code 1).
  virtual base::Status EndProcess(uint32_t pid) = 0;
};

inline constexpr base::Duration kServiceStopBound = std::chrono::seconds(120);
inline constexpr base::Duration kServiceStartBound = std::chrono::seconds(60);

base::Status StartService(const base::Context& ctx, ServiceControl& control, std::string_view name);
// A patience of 0 means kServiceStopBound.
base::Status StopService(const base::Context& ctx, ServiceControl& control, std::string_view name,
                         base::Duration patience, const base::Logf& logf);
base::Result<bool> ServiceRunning(ServiceControl& control, std::string_view name);
// The service manager answers for the service and it is not stopped (running, starting, stopping,
// paused); a service that cannot be asked (not installed, no rights) is not.
bool ServiceNotStopped(ServiceControl& control, std::string_view name);
// True only for a clean stop: stopped, exit code 0 or 1077, no service-specific code.
base::Result<bool> ServiceStopped(ServiceControl& control, std::string_view name);

// Presses the guest's power button over QMP, gives it time to power down, and ends the guest's
// unit (always kGuestUnit) when it does not.
base::Status PowerOffGuest(const base::Context& ctx, UnitRunner& units, const std::string& qmp_sock,
                           const base::Logf& logf);

namespace internal {

// A clean stop: stopped, exit code 0 or 1077 (never started), no service-specific code.
bool stoppedStatus(const ServiceStatus& s);

// The bounds of the escalations; the real ones by default, shorter in tests.
struct serviceTimings {
  base::Duration poll = std::chrono::milliseconds(250);
  base::Duration after_end = std::chrono::seconds(30);
  base::Duration start_bound = kServiceStartBound;
};
struct powerOffTimings {
  base::Duration bound = std::chrono::seconds(75);
  base::Duration grace = std::chrono::seconds(60);
  base::Duration exit_bound = std::chrono::seconds(30);
  base::Duration poll = std::chrono::milliseconds(200);
};

base::Result<bool> waitStopped(const base::Context& ctx, Service& service, std::string_view name,
                               base::Duration bound, base::Duration poll);
base::Status startService(const base::Context& ctx, ServiceControl& control, std::string_view name,
                          const serviceTimings& timings);
base::Status stopService(const base::Context& ctx, ServiceControl& control, std::string_view name,
                         base::Duration patience, const base::Logf& logf,
                         const serviceTimings& timings);
base::Status powerOffGuest(const base::Context& ctx, UnitRunner& units, const std::string& qmp_sock,
                           const base::Logf& logf, const powerOffTimings& timings);

}  // namespace internal
}  // namespace pelmor::platform
