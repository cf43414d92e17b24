// Services on Windows: the service control manager. Each operation opens its own handles and
// closes them on every way out; nothing is kept between calls.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "agent/platform/service_control.h"
#include "base/error.h"

namespace pelmor::platform {

// More of the service manager's answers, in its words (ERROR_SERVICE_REQUEST_TIMEOUT,
// ERROR_SERVICE_DISABLED, ERROR_SERVICE_CANNOT_ACCEPT_CTRL,
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, ERROR_SERVICE_MARKED_FOR_DELETE).
inline constexpr base::Sentinel kErrServiceRequestTimeout{
    "The service did not respond to the start or control request in a timely fashion."};
inline constexpr base::Sentinel kErrServiceDisabled{
    "The service cannot be started, either because it is disabled or because it has no enabled "
    "devices associated with it."};
inline constexpr base::Sentinel kErrServiceCannotAcceptControl{
    "The service cannot accept control messages at this time."};
inline constexpr base::Sentinel kErrNoServiceController{
    "The service process could not connect to the service controller."};
inline constexpr base::Sentinel kErrServiceMarkedForDelete{
    "The specified service has been marked for deletion."};

class ScmServiceControl final : public ServiceControl {
 public:
  // Query opens the manager to connect and the service to query its status; start adds the
  // right to start it; all asks full access of both.
  base::Result<std::unique_ptr<Service>> Open(std::string_view name, ServiceAccess access) override;
  // TerminateProcess with exit code 1, only of a process that the service manager reports as a
  // running service's; any other id answers "no such process". The process is opened before
  // the manager is asked, so the id cannot pass to another process between the two.
  base::Status EndProcess(uint32_t pid) override;
};

namespace internal {

// The error of a service manager's call: one of the sentinels above for its own codes, the
// system's error otherwise.
base::Error serviceManagerError(uint32_t code);

}  // namespace internal
}  // namespace pelmor::platform
