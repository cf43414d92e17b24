/*
 * Carries out service control through the Windows service manager. Open connects to the manager,
 * opens the named service with the rights asked for and hands back an object that owns the service
 * handle; queries, starts and stops then go through that handle. Ending a process works by id
 * instead and first checks the id against the manager's list of active services. Service manager
 * failures pass through one translation from Win32 codes to the errors that callers compare
 * against.
 */
#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "agent/platform/scm_handle.h"
#include "agent/platform/scm_service_control.h"
#include "base/win32.h"

namespace pelmor::platform {

namespace internal {

// Turns the codes that callers act on into sentinels they can test with Is, for example 1056 into
// kErrServiceAlreadyRunning. A code outside the table still becomes an error, but only a general
// Win32 one, so a new code to branch on needs a row here.
base::Error serviceManagerError(uint32_t code) {
  static constexpr std::pair<DWORD, const base::Sentinel*> kAnswers[] = {
      {ERROR_ACCESS_DENIED, &kErrServiceAccessDenied},
      {ERROR_SERVICE_REQUEST_TIMEOUT, &kErrServiceRequestTimeout},
      {ERROR_SERVICE_ALREADY_RUNNING, &kErrServiceAlreadyRunning},
      {ERROR_SERVICE_DISABLED, &kErrServiceDisabled},
      {ERROR_SERVICE_DOES_NOT_EXIST, &kErrServiceDoesNotExist},
      {ERROR_SERVICE_CANNOT_ACCEPT_CTRL, &kErrServiceCannotAcceptControl},
      {ERROR_SERVICE_NOT_ACTIVE, &kErrServiceNotActive},
      {ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, &kErrNoServiceController},
      {ERROR_SERVICE_MARKED_FOR_DELETE, &kErrServiceMarkedForDelete},
  };
  for (const auto& [answer, sentinel] : kAnswers) {
    if (answer == code) return base::Error(*sentinel);
  }
  return base::win32::ErrorOf(code, {});
}

// Call it directly after the failed call: another Win32 call in between may overwrite the thread's
// last error.
base::Error lastServiceError() { return serviceManagerError(::GetLastError()); }

base::Result<scHandle> openManager(DWORD access) {
  scHandle manager(::OpenSCManagerW(nullptr, SERVICES_ACTIVE_DATABASEW, access));
  if (manager.get() == nullptr) {
    return base::Fail(base::Wrapf(lastServiceError(), "the service manager"));
  }
  return manager;
}

}  // namespace internal

namespace {

using internal::lastServiceError;
using internal::openManager;
using internal::scHandle;
using internal::serviceManagerError;

// What this object may do was settled when its handle was opened. A call beyond those rights, such
// as a stop on a query handle, fails with access denied.
class scmService final : public Service {
 public:
  explicit scmService(scHandle service) : service_(std::move(service)) {}

  base::Result<ServiceStatus> Query() override {
    // This information level has a fixed size, so the buffer needs no growing and `needed` is
    // there only because the call demands it. It is also the level that reports the process id.
    SERVICE_STATUS_PROCESS s{};
    DWORD needed = 0;
    if (!::QueryServiceStatusEx(service_.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&s),
                                sizeof s, &needed)) {
      return base::Fail(lastServiceError());
    }
    return ServiceStatus{.state = s.dwCurrentState,
                         .controls_accepted = s.dwControlsAccepted,
                         .check_point = s.dwCheckPoint,
                         .wait_hint = s.dwWaitHint,
                         .process_id = s.dwProcessId,
                         .win32_exit_code = s.dwWin32ExitCode,
                         .service_exit_code = s.dwServiceSpecificExitCode};
  }

  // Success means the manager accepted the start, not that the service is running; callers have to
  // follow the state with Query.
  base::Status Start() override {
    if (!::StartServiceW(service_.get(), 0, nullptr)) return base::Fail(lastServiceError());
    return {};
  }

  base::Status SendStop() override {
    // The call requires a status to fill, but it is only a snapshot taken while the stop may still
    // be pending, so it is dropped.
    SERVICE_STATUS s{};
    if (!::ControlService(service_.get(), SERVICE_CONTROL_STOP, &s)) {
      return base::Fail(lastServiceError());
    }
    return {};
  }

 private:
  scHandle service_;
};

// Whether the service manager names `pid` as the process of one of its running services.
base::Result<bool> servicesProcess(uint32_t pid) {
  base::Result<scHandle> manager = openManager(SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE);
  if (!manager) return base::Fail(manager.error());
  std::vector<BYTE> buffer(64 << 10);
  // Lives outside the loop because the manager uses it to continue where the previous call ended.
  // It must be 0 for the first call.
  DWORD resume = 0;
  for (;;) {
    DWORD needed = 0, count = 0;
    const bool complete = ::EnumServicesStatusExW(
        manager->get(), SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_ACTIVE, buffer.data(),
        static_cast<DWORD>(buffer.size()), &needed, &count, &resume, nullptr);
    const DWORD code = complete ? ERROR_SUCCESS : ::GetLastError();
    // More data is not a failure: the entries that did fit are valid and are searched before the
    // next call overwrites them.
    if (!complete && code != ERROR_MORE_DATA) {
      return base::Fail(base::Wrapf(serviceManagerError(code), "list the services"));
    }
    const auto* entries = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSW*>(buffer.data());
    for (DWORD i = 0; i < count; ++i) {
      if (entries[i].ServiceStatusProcess.dwProcessId == pid) return true;
    }
    // Only a complete listing proves that no active service has this process.
    if (complete) return false;
    // Not one entry fitted: a larger buffer for the next.
    if (count == 0) buffer.resize(std::max<size_t>(needed, 2 * buffer.size()));
  }
}

}  // namespace

base::Result<std::unique_ptr<Service>> ScmServiceControl::Open(std::string_view name,
                                                               ServiceAccess access) {
  DWORD manager_access = SC_MANAGER_CONNECT;
  // Each kind of access can query, since waiting for a start or a stop depends on reading the
  // state.
  DWORD service_access = SERVICE_QUERY_STATUS;
  if (access == ServiceAccess::kStart) service_access |= SERVICE_START;
  if (access == ServiceAccess::kAll) {
    manager_access = SC_MANAGER_ALL_ACCESS;
    service_access = SERVICE_ALL_ACCESS;
  }
  // The Windows call reads the name up to its first NUL, so "a\0b" would open the service "a".
  // Such a name is refused before any handle is opened.
  if (name.find('\0') != std::string_view::npos) {
    return base::Fail(base::Error::FromErrno(EINVAL));
  }
  base::Result<scHandle> manager = openManager(manager_access);
  if (!manager) return base::Fail(manager.error());
  scHandle service(::OpenServiceW(manager->get(), base::win32::Wide(name).c_str(), service_access));
  if (service.get() == nullptr) return base::Fail(base::Wrapf(lastServiceError(), "open {}", name));
  // Only the service handle is kept. It stays usable after the manager's handle is closed.
  return std::make_unique<scmService>(std::move(service));
}

base::Status ScmServiceControl::EndProcess(uint32_t pid) {
  // Opened before the id is checked, and the order matters: while this handle is open, Windows
  // cannot give the id to another process, so the process found in the list is the one terminated.
  base::win32::UniqueHandle process(::OpenProcess(PROCESS_TERMINATE, FALSE, pid));
  if (!process.valid()) return base::Fail(base::win32::LastError({}));
  base::Result<bool> ours = servicesProcess(pid);
  if (!ours) return base::Fail(ours.error());
  // A live process that belongs to no active service is reported as no such process and left
  // running.
  if (!*ours) return base::Fail(base::Error::FromErrno(ESRCH));
  // The process ends with exit code 1 and gets no chance to clean up; any other service hosted in
  // it ends too. The call does not wait for the exit.
  if (!::TerminateProcess(process.get(), 1)) return base::Fail(base::win32::LastError({}));
  return {};
}

}  // namespace pelmor::platform
