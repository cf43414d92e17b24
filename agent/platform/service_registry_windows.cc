/*
 * Registers services with the Windows service manager, and tasks through the schtasks command. For
 * a service, CreateOrUpdate opens or creates it, then sets the description, failure actions,
 * access list and pre-shutdown time-out over the same handle; the first step that fails ends the
 * call, and the steps before it stay applied. A task's definition goes to a file that schtasks
 * reads and that is deleted afterwards. Delete gets only a name, so it looks for a service first
 * and turns to the tasks when there is none.
 */
#include <fmt/format.h>

#include <cstdio>

#include "agent/platform/scm_handle.h"
#include "agent/platform/scm_service_control.h"
#include "agent/platform/scm_service_registry.h"
#include "base/quote.h"
#include "base/win32.h"
#include "base/windows_command_line.h"
#include "shared/atomicfile/atomicfile.h"
// After windows.h, which they need.
#include <sddl.h>

namespace pelmor::platform {
namespace {

using base::win32::Wide;
using internal::lastServiceError;
using internal::openManager;
using internal::scHandle;

// Every restart action's count: three restarts, then none until the next failure count.
constexpr int kRestarts = 3;

// "PROGRAM ARGUMENT", the program quoted when it needs quoting.
std::wstring commandLine(const ServiceRegistration& r) {
  // Only the program is quoted. The argument is appended as it stands, so one with spaces reaches
  // the program as several arguments.
  return Wide(base::WindowsCommandLine({r.program}) + " " + r.argument);
}

base::Status changeConfig(SC_HANDLE service, DWORD level, void* info, std::string_view what) {
  if (!::ChangeServiceConfig2W(service, level, info)) {
    return base::Fail(base::Wrapf(lastServiceError(), "{}", what));
  }
  return {};
}

base::Status setFailureActions(SC_HANDLE service) {
  SC_ACTION actions[kRestarts];
  for (SC_ACTION& a : actions) {
    a.Type = SC_ACTION_RESTART;
    // The manager counts in milliseconds: the 5 s delay becomes 5000.
    a.Delay = static_cast<DWORD>(
        std::chrono::duration_cast<std::chrono::milliseconds>(kServiceRestartDelay).count());
  }
  SERVICE_FAILURE_ACTIONSW failure{};
  failure.dwResetPeriod = 0;
  failure.cActions = kRestarts;
  failure.lpsaActions = actions;
  if (base::Status s =
          changeConfig(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure, "recovery actions");
      !s) {
    return s;
  }
  SERVICE_FAILURE_ACTIONS_FLAG flag{};
  // Without this flag the manager acts only when the process ends without having reported the
  // stopped state; with it, also when the service reports stopped with a non-zero exit code.
  flag.fFailureActionsOnNonCrashFailures = TRUE;
  // Called directly and not through changeConfig, because the bare error code is needed to tell an
  // unknown level from a real failure.
  if (!::ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag)) {
    // A service manager without the setting (Wine's) applies the actions to crashes alone;
    // every Windows this runs on has it.
    if (::GetLastError() == ERROR_INVALID_LEVEL) return {};
    return base::Fail(base::Wrapf(lastServiceError(), "recovery on failure exits"));
  }
  return {};
}

base::Status setAccess(SC_HANDLE service, const ServiceRegistration& r) {
  // The identifier is converted only to check it: a malformed one fails here with an error that
  // names the user, before its text goes into the descriptor. The converted form is not used.
  if (!r.start_user.empty()) {
    PSID sid = nullptr;
    if (!::ConvertStringSidToSidW(Wide(r.start_user).c_str(), &sid)) {
      return base::Fail(base::Wrapf(base::win32::LastError({}), "the install user {}",
                                    base::Quote(r.start_user)));
    }
    ::LocalFree(sid);
  }
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  BOOL made = ::ConvertStringSecurityDescriptorToSecurityDescriptorW(
      Wide(ServiceAccessList(r.start_user)).c_str(), SDDL_REVISION_1, &descriptor, nullptr);
  // The outcome is held until the descriptor is freed, so that success and failure share one
  // clean-up. Each error is read in its branch, before LocalFree can change the last error.
  base::Status set;
  if (!made) {
    set = base::Fail(base::win32::LastError({}));
  } else if (!::SetServiceObjectSecurity(service, DACL_SECURITY_INFORMATION, descriptor)) {
    set = base::Fail(lastServiceError());
  }
  if (descriptor != nullptr) ::LocalFree(descriptor);
  if (!set) return base::Fail(base::Wrapf(set.error(), "who may start {}", r.name));
  return {};
}

}  // namespace

base::Result<bool> ScmServiceRegistry::CreateOrUpdate(const ServiceRegistration& r) {
  if (r.task) return createOrUpdateTask(r);
  base::Result<scHandle> manager = openManager(SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
  if (!manager) return base::Fail(manager.error());
  const std::wstring name = Wide(r.name), display = Wide(r.display_name), line = commandLine(r);
  // Configuration, its descriptions and actions, restart actions (which need the start right)
  // and the access list.
  constexpr DWORD kAccess =
      SERVICE_CHANGE_CONFIG | SERVICE_QUERY_CONFIG | SERVICE_START | READ_CONTROL | WRITE_DAC;
  bool created = false;
  // An existing service is changed in place: SERVICE_NO_CHANGE and the null arguments below leave
  // its type, error control and account as they are.
  scHandle service(::OpenServiceW(manager->get(), name.c_str(), kAccess));
  if (service.get() == nullptr) {
    // Only a missing service leads to creation; another failure, such as denied access, is
    // returned.
    if (::GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST) return base::Fail(lastServiceError());
    // Starts at boot, under LocalSystem since no account is given, and a failed start does not
    // hold up the boot.
    service = scHandle(::CreateServiceW(manager->get(), name.c_str(), display.c_str(), kAccess,
                                        SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                        SERVICE_ERROR_IGNORE, line.c_str(), nullptr, nullptr,
                                        nullptr, nullptr, nullptr));
    if (service.get() == nullptr) return base::Fail(lastServiceError());
    created = true;
  } else if (!::ChangeServiceConfigW(service.get(), SERVICE_NO_CHANGE, SERVICE_AUTO_START,
                                     SERVICE_NO_CHANGE, line.c_str(), nullptr, nullptr, nullptr,
                                     nullptr, nullptr, display.c_str())) {
    return base::Fail(lastServiceError());
  }
  // A named, writable copy, because the structure takes a non-const pointer that must stay valid
  // through the call.
  std::wstring description = Wide(r.description);
  SERVICE_DESCRIPTIONW text{};
  text.lpDescription = description.data();
  if (base::Status s =
          changeConfig(service.get(), SERVICE_CONFIG_DESCRIPTION, &text, "description");
      !s) {
    return base::Fail(s.error());
  }
  if (base::Status s = setFailureActions(service.get()); !s) return base::Fail(s.error());
  // The handle keeps the rights it was opened with, so the step after this one works whatever the
  // new list grants.
  if (base::Status s = setAccess(service.get(), r); !s) return base::Fail(s.error());
  // Zero sends nothing and leaves the service's present time-out alone.
  if (r.preshutdown > base::Duration::zero()) {
    SERVICE_PRESHUTDOWN_INFO preshutdown{};
    preshutdown.dwPreshutdownTimeout = static_cast<DWORD>(
        std::chrono::duration_cast<std::chrono::milliseconds>(r.preshutdown).count());
    if (base::Status s = changeConfig(service.get(), SERVICE_CONFIG_PRESHUTDOWN_INFO, &preshutdown,
                                      "preshutdown timeout");
        !s) {
      return base::Fail(s.error());
    }
  }
  return created;
}

base::Result<bool> ScmServiceRegistry::createOrUpdateTask(const ServiceRegistration& task) {
  // Checked before anything is run or written, since schtasks has nothing to register without it.
  if (task.definition.empty()) {
    return base::Fail(base::Errorf("the task {} has no definition", task.name));
  }
  const base::Context& ctx = base::Context::Background();
  // Whether a task of that name was there before, as its query answers.
  const bool existed = runner_.Run(ctx, {"schtasks", "/query", "/tn", task.name}).ok();
  // With the folder "C:\run" the task "pelmor-update" gets "C:\run\pelmor-update-task.xml".
  const std::string file = task_folder_ + "\\" + task.name + "-task.xml";
  if (base::Status s = atomicfile::Write(file, task.definition, 0600, 0755); !s) {
    return base::Fail(s.error());
  }
  // The result is kept and looked at only after the file is deleted, so a failed command leaves no
  // definition behind.
  base::Result<std::string> made =
      runner_.RunChecked(ctx, internal::schtasksCreateArgv(task.name, file));
  // The definition is needed only for the command's run.
  (void)::DeleteFileW(Wide(file).c_str());
  if (!made) return base::Fail(made.error());
  return !existed;
}

base::Status ScmServiceRegistry::Delete(std::string_view name) {
  base::Result<scHandle> manager = openManager(SC_MANAGER_CONNECT);
  if (!manager) return base::Fail(manager.error());
  scHandle service(::OpenServiceW(manager->get(), Wide(name).c_str(), DELETE));
  if (service.get() != nullptr) {
    // A service already marked for deletion goes once its last handle closes.
    if (!::DeleteService(service.get()) && ::GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE) {
      return base::Fail(lastServiceError());
    }
    // Deleted now or already marked for it: both count as success.
    return {};
  }
  // Only a name unknown to the service manager is tried as a task.
  if (::GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST) return base::Fail(lastServiceError());
  base::Result<std::string> deleted =
      runner_.RunChecked(base::Context::Background(), internal::schtasksDeleteArgv(name));
  if (deleted) return {};
  // The error wraps both kErrServiceDoesNotExist, the answer for an absent registration, and the
  // command's own error, whose message it keeps.
  return base::Fail(base::Error::Wrapping(deleted.error().message(),
                                          {base::Error(kErrServiceDoesNotExist), deleted.error()}));
}

}  // namespace pelmor::platform
