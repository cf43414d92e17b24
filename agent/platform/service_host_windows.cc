#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "agent/platform/scm_service_control.h"
#include "agent/platform/scm_service_host.h"
#include "base/mailbox.h"
#include "base/win32.h"

namespace pelmor::platform {
namespace {

using internal::serviceManagerError;

// One dispatch: the manager's controls become change requests, reports go to SetServiceStatus.
class scmSession final : public ServiceSession {
 public:
  explicit scmSession(base::Duration start_checkpoint_every)
      : start_checkpoint_every_(start_checkpoint_every) {}

  void Attach(SERVICE_STATUS_HANDLE handle) {
    std::lock_guard lock(mutex_);
    handle_ = handle;
  }

  std::optional<ChangeRequest> Next(const base::Context& until) override {
    return requests_.Receive(until);
  }

  void Report(const ServiceStatus& status) override {
    std::lock_guard lock(mutex_);
    ServiceStatus st = status;
    // The raised checkpoint of a start that goes on never falls back (an interrogate answered
    // with the starting record, say): the manager reads a falling one as no progress.
    if (st.state == ServiceStatus::kStartPending && last_.state == ServiceStatus::kStartPending) {
      st.check_point = std::max(st.check_point, last_.check_point);
    }
    send(st);
    last_ = st;
  }

  void Post(ChangeRequest request) { requests_.Post(request); }

  // While the service reports start-pending, raises its checkpoint every period and reports it
  // again, until `stop`.
  void RaiseStartCheckpoints(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
      (void)tick_.wait_for(lock, stop, start_checkpoint_every_, [] { return false; });
      if (stop.stop_requested()) break;
      if (last_.state != ServiceStatus::kStartPending) continue;
      ++last_.check_point;
      send(last_);
    }
  }

  void Fail(base::Error error) {
    std::lock_guard lock(mutex_);
    if (!error_) error_ = std::move(error);
  }

  // The first failure of the dispatch: the handler's registration or a report.
  base::Status Failure() {
    std::lock_guard lock(mutex_);
    if (error_) return base::Fail(*error_);
    return {};
  }

 private:
  // Under mutex_.
  void send(const ServiceStatus& st) {
    SERVICE_STATUS s{};
    s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    s.dwCurrentState = st.state;
    s.dwControlsAccepted = st.controls_accepted;
    s.dwWin32ExitCode = st.win32_exit_code;
    s.dwServiceSpecificExitCode = st.service_exit_code;
    s.dwCheckPoint = st.check_point;
    s.dwWaitHint = st.wait_hint;
    if (!::SetServiceStatus(handle_, &s) && !error_) {
      error_ = base::Wrapf(base::win32::LastError({}), "report the service status");
    }
  }

  const base::Duration start_checkpoint_every_;
  base::Mailbox<ChangeRequest> requests_;
  std::mutex mutex_;
  std::condition_variable_any tick_;
  SERVICE_STATUS_HANDLE handle_ = nullptr;
  ServiceStatus last_;
  std::optional<base::Error> error_;
};

// What the service's main function, which the dispatcher calls without an argument of ours,
// needs of the dispatch in progress. The session outlives every control the manager sends:
// they come only until the dispatcher returns.
struct dispatch {
  std::wstring name;
  ServiceHandler& handler;
  scmSession session;
};
std::atomic<dispatch*> current{nullptr};

// The controls a handler takes; the manager is told that any other is not implemented.
constexpr std::pair<DWORD, ServiceCommand> kControls[] = {
    {SERVICE_CONTROL_STOP, ServiceCommand::kStop},
    {SERVICE_CONTROL_SHUTDOWN, ServiceCommand::kShutdown},
    {SERVICE_CONTROL_PRESHUTDOWN, ServiceCommand::kPreShutdown},
    {SERVICE_CONTROL_INTERROGATE, ServiceCommand::kInterrogate},
    {SERVICE_CONTROL_POWEREVENT, ServiceCommand::kPowerEvent},
};

DWORD WINAPI control(DWORD code, DWORD event_type, LPVOID, LPVOID context) {
  for (const auto& [control_code, command] : kControls) {
    if (control_code != code) continue;
    ChangeRequest request{.command = command};
    if (command == ServiceCommand::kPowerEvent) request.event_type = event_type;
    static_cast<scmSession*>(context)->Post(request);
    return NO_ERROR;
  }
  return ERROR_CALL_NOT_IMPLEMENTED;
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
  dispatch& d = *current.load();
  SERVICE_STATUS_HANDLE handle =
      ::RegisterServiceCtrlHandlerExW(d.name.c_str(), control, &d.session);
  if (handle == nullptr) {
    d.session.Fail(base::Wrapf(serviceManagerError(::GetLastError()), "register the service"));
    return;
  }
  d.session.Attach(handle);
  uint32_t code;
  {
    std::jthread checkpoints([&d](std::stop_token stop) { d.session.RaiseStartCheckpoints(stop); });
    code = d.handler.Execute(d.session);
  }
  d.session.Report({.state = ServiceStatus::kStopped, .win32_exit_code = code});
}

base::win32::SystemFunction<HANDLE WINAPI(PREASON_CONTEXT)> procPowerCreateRequest(
    L"kernel32.dll", "PowerCreateRequest");
base::win32::SystemFunction<BOOL WINAPI(HANDLE, POWER_REQUEST_TYPE)> procPowerSetRequest(
    L"kernel32.dll", "PowerSetRequest");

}  // namespace

bool ScmServiceHost::IsService(std::string_view name) {
  ScmServiceControl control;
  auto service = control.Open(name, ServiceAccess::kQuery);
  if (!service) return false;
  base::Result<ServiceStatus> status = (*service)->Query();
  return status && status->state != ServiceStatus::kStopped &&
         status->process_id == ::GetCurrentProcessId();
}

base::Status ScmServiceHost::Dispatch(std::string_view name, ServiceHandler& handler) {
  dispatch d{base::win32::Wide(name), handler, scmSession(start_checkpoint_every_)};
  dispatch* none = nullptr;
  if (!current.compare_exchange_strong(none, &d)) {
    return base::Fail(base::Errorf("a service is already dispatched in this process"));
  }
  SERVICE_TABLE_ENTRYW table[] = {{d.name.data(), serviceMain}, {nullptr, nullptr}};
  const bool dispatched = ::StartServiceCtrlDispatcherW(table);
  const DWORD code = ::GetLastError();
  current.store(nullptr);
  if (!dispatched) return base::Fail(serviceManagerError(code));
  return d.session.Failure();
}

base::Status ScmServiceHost::HoldAwake() {
  auto* create = procPowerCreateRequest.get();
  auto* set = procPowerSetRequest.get();
  if (create == nullptr || set == nullptr) {
    return base::Fail(base::Wrapf(base::win32::ErrorOf(ERROR_CALL_NOT_IMPLEMENTED, {}), "{}",
                                  create == nullptr ? "PowerCreateRequest" : "PowerSetRequest"));
  }
  static std::wstring reason = base::win32::Wide(kKeepAwakeReason);
  REASON_CONTEXT context{};
  context.Version = POWER_REQUEST_CONTEXT_VERSION;
  context.Flags = POWER_REQUEST_CONTEXT_SIMPLE_STRING;
  context.Reason.SimpleReasonString = reason.data();
  base::win32::UniqueHandle request(create(&context));
  if (!request.valid()) {
    return base::Fail(base::Wrapf(base::win32::LastError({}), "PowerCreateRequest"));
  }
  if (!set(request.get(), PowerRequestSystemRequired)) {
    return base::Fail(base::Wrapf(base::win32::LastError({}), "PowerSetRequest"));
  }
  // Held for the process's life: the request ends with the process.
  request.release();
  return {};
}

}  // namespace pelmor::platform
