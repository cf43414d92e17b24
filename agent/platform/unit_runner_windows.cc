#include <cerrno>

#include "agent/platform/job_unit_runner.h"
#include "agent/platform/transient.h"
#include "base/process.h"
#include "base/win32.h"

namespace pelmor::platform {

using base::win32::UniqueHandle;

namespace internal {

std::string jobName(std::string_view unit) { return "Global\\pelmor-unit-" + std::string(unit); }

}  // namespace internal

namespace {

using internal::jobName;

// The record the job's basic accounting query fills; only its ActiveProcesses is read.
using jobAccounting = JOBOBJECT_BASIC_ACCOUNTING_INFORMATION;
static_assert(sizeof(jobAccounting) == 48);

constexpr DWORD kJobQuery = JOB_OBJECT_QUERY;
constexpr DWORD kJobTerminate = JOB_OBJECT_TERMINATE;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Bound from the system's kernel32.dll on first use.
base::win32::SystemFunction<HANDLE WINAPI(DWORD, BOOL, LPCWSTR)> procOpenJobObjectW(
    L"kernel32.dll", "OpenJobObjectW");

// A text for a Win32 call: Windows reads a NUL as its end, so a text holding one is refused.
base::Result<std::wstring> wideText(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) {
    return base::Fail(base::Error::FromErrno(EINVAL));
  }
  return base::win32::Wide(text);
}

base::Result<UniqueHandle> openJob(std::string_view unit, DWORD access) {
  const std::string name = jobName(unit);
  base::Result<std::wstring> wide = wideText(name);
  if (!wide) return base::Fail(wide.error());
  auto* open = procOpenJobObjectW.get();
  if (open == nullptr) {
    return base::Fail(
        base::Wrapf(base::win32::ErrorOf(ERROR_CALL_NOT_IMPLEMENTED, {}), "open job {}", name));
  }
  UniqueHandle job(open(access, FALSE, wide->c_str()));
  if (job.valid()) return job;
  const DWORD code = ::GetLastError();
  if (code == ERROR_FILE_NOT_FOUND) return base::Fail(base::Error(kErrNoJob));
  return base::Fail(base::Wrapf(base::win32::ErrorOf(code, {}), "open job {}", name));
}

// The unit's log, inheritable and opened for appending only; the last run's log moves to
// ".prev" first. Without a path, the null device.
base::Result<UniqueHandle> unitOutput(const std::string& path) {
  const std::string target = path.empty() ? std::string("NUL") : path;
  base::Result<std::wstring> wide = wideText(target);
  if (!wide) return base::Fail(base::Wrapf(wide.error(), "open unit log {}", target));
  if (!path.empty()) {
    ::MoveFileExW(wide->c_str(), base::win32::Wide(path + ".prev").c_str(),
                  MOVEFILE_REPLACE_EXISTING);
  }
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  UniqueHandle file(::CreateFileW(wide->c_str(), FILE_APPEND_DATA, kShareAll, &inheritable,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    return base::Fail(base::Wrapf(base::win32::LastError({}), "open unit log {}", target));
  }
  return file;
}

// A start that fails after the log was moved aside puts the last run's log back, so that a
// command that never ran leaves that log where it was.
void restoreLog(const std::string& path) {
  if (path.empty()) return;
  ::MoveFileExW(base::win32::Wide(path + ".prev").c_str(), base::win32::Wide(path).c_str(),
                MOVEFILE_REPLACE_EXISTING);
}

}  // namespace

base::Result<uint32_t> JobUnitRunner::ActiveProcesses(std::string_view unit) {
  base::Result<UniqueHandle> job = openJob(unit, kJobQuery);
  if (!job) return base::Fail(job.error());
  jobAccounting accounting{};
  if (!::QueryInformationJobObject(job->get(), JobObjectBasicAccountingInformation, &accounting,
                                   sizeof accounting, nullptr)) {
    return base::Fail(base::Wrapf(base::win32::LastError({}), "query job {}", jobName(unit)));
  }
  return static_cast<uint32_t>(accounting.ActiveProcesses);
}

void JobUnitRunner::UnitKill(std::string_view unit) {
  base::Result<UniqueHandle> job = openJob(unit, kJobTerminate);
  if (!job) return;
  ::TerminateJobObject(job->get(), 1);
}

base::Result<std::string> JobUnitRunner::StartTransient(const base::Context&,
                                                        const std::vector<std::string>& args) {
  base::Result<internal::transient> t = internal::parseTransient(args);
  if (!t) return base::Fail(t.error());
  const std::string& name = t->exec[0];
  base::Result<uint32_t> count = ActiveProcesses(t->unit);
  if (count && *count > 0) {
    return base::Fail(
        base::Errorf("unit {} is already running ({} processes in its job)", t->unit, *count));
  }
  // The program is looked up as the process runner looks it up (never in the working folder, as
  // Windows' own search would), and started by that path.
  base::Result<std::string> program = base::LookPath(name);
  if (!program) return base::Fail(base::Wrapf(program.error(), "start {}", name));
  base::Result<std::wstring> command_line = wideText(internal::windowsCommandLine(t->exec));
  if (!command_line) return base::Fail(base::Wrapf(command_line.error(), "start {}", name));

  const std::string job_name = jobName(t->unit);
  base::Result<std::wstring> wide_job = wideText(job_name);
  if (!wide_job) return base::Fail(wide_job.error());
  // No limits and no other information are set on the job: closing our handle ends nothing. A
  // job of that name left without processes is opened and used again.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  UniqueHandle job(::CreateJobObjectW(&inheritable, wide_job->c_str()));
  if (!job.valid()) {
    return base::Fail(base::Wrapf(base::win32::LastError({}), "create job {}", job_name));
  }

  base::Result<UniqueHandle> output = unitOutput(t->log);
  if (!output) return base::Fail(output.error());
  auto failed = [&](base::Error error) -> base::Result<std::string> {
    output->reset();
    restoreLog(t->log);
    return base::Fail(std::move(error));
  };

  // The unit's process inherits exactly its log and its job: the job's handle keeps the unit's
  // name alive as long as the process, and nothing else of the agent's leaks into it.
  base::win32::HandleList handles({output->get(), job.get()});
  if (base::Status s = handles.status(); !s) return failed(s.error());
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = nullptr;
  startup.StartupInfo.hStdOutput = output->get();
  startup.StartupInfo.hStdError = output->get();
  startup.lpAttributeList = handles.get();
  const std::wstring application = base::win32::Wide(*program);
  PROCESS_INFORMATION process{};
  // Suspended until it is in the job, so that nothing it starts escapes the unit.
  if (!::CreateProcessW(application.c_str(), command_line->data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | CREATE_NEW_PROCESS_GROUP |
                            CREATE_SUSPENDED,
                        nullptr, nullptr, &startup.StartupInfo, &process)) {
    return failed(base::Wrapf(base::win32::LastError({}), "start {}", name));
  }
  UniqueHandle child(process.hProcess);
  UniqueHandle thread(process.hThread);
  if (!::AssignProcessToJobObject(job.get(), child.get())) {
    base::Error cause = base::win32::LastError({});
    ::TerminateProcess(child.get(), 1);
    return failed(base::Wrapf(cause, "join {} to job {}", name, job_name));
  }
  if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    base::Error cause = base::win32::LastError({});
    ::TerminateJobObject(job.get(), 1);
    return failed(base::Wrapf(cause, "resume {}", name));
  }
  return std::string();
}

}  // namespace pelmor::platform
