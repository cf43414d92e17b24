#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <optional>

#include "agent/platform/linux_service_control.h"
#include "agent/platform/service_registry.h"
#include "base/parse_int.h"
#include "base/read_file.h"
#include "base/strings.h"
#include "base/unique_fd.h"
#include "shared/atomicfile/atomicfile.h"

namespace pelmor::platform {

namespace {

// Through syscall(2): glibc 2.36's <sys/pidfd.h> declares its wrappers without C linkage.
int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)); }
int signalPidfd(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0u));
}

std::string unitOf(std::string_view name) { return std::string(name) + ".service"; }

// "<state> <pid>" and, once stopped, "<win32 exit code> <service exit code>"; nullopt when
// there is no file.
base::Result<std::optional<ServiceStatus>> readStatus(const std::string& path) {
  base::Result<std::string> text = base::ReadFile(path, 4096);
  if (!text) {
    if (text.error().IsNotExist()) return std::nullopt;
    return base::Fail(text.error());
  }
  std::vector<std::string> fields = base::Fields(*text);
  std::vector<uint32_t> values;
  for (const std::string& f : fields) {
    std::optional<uint64_t> v = base::ParseUint64(f);
    if (!v || *v > UINT32_MAX) break;
    values.push_back(static_cast<uint32_t>(*v));
  }
  if ((values.size() != 2 && values.size() != 4 && values.size() != 7) ||
      values.size() != fields.size() || values[0] == 0) {
    return base::Fail(base::Errorf("{}: not a service status", path));
  }
  ServiceStatus st;
  st.state = values[0];
  st.process_id = values[1];
  if (values.size() >= 4) {
    st.win32_exit_code = values[2];
    st.service_exit_code = values[3];
  }
  if (values.size() == 7) {
    st.check_point = values[4];
    st.wait_hint = values[5];
    st.controls_accepted = values[6];
  }
  return st;
}

// The unit's own process: the one whose parent lies outside the unit (every other process of the
// unit descends from it), the oldest when the unit holds orphans beside it. 0 when the processes
// are gone meanwhile.
uint32_t mainProcess(const std::vector<int>& pids) {
  struct candidate {
    uint64_t started;
    int pid;
  };
  std::optional<candidate> best;
  for (int pid : pids) {
    base::Result<std::string> stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) continue;
    // The fields after the parenthesised name, from the state (field 3) on.
    size_t close = stat->rfind(')');
    if (close == std::string::npos) continue;
    std::vector<std::string> f = base::Fields(std::string_view(*stat).substr(close + 1));
    if (f.size() < 20) continue;
    std::optional<uint64_t> ppid = base::ParseUint64(f[1]), started = base::ParseUint64(f[19]);
    if (!ppid || !started) continue;
    if (std::find(pids.begin(), pids.end(), static_cast<int>(*ppid)) != pids.end()) continue;
    candidate c{*started, pid};
    if (!best || std::tie(c.started, c.pid) < std::tie(best->started, best->pid)) best = c;
  }
  return best ? static_cast<uint32_t>(best->pid) : 0;
}

// A stopped service as its last report leaves it: the codes it stopped with, or an abort when it
// ended without reporting its stop.
ServiceStatus stoppedAs(const ServiceStatus& report) {
  ServiceStatus st{.state = ServiceStatus::kStopped};
  if (report.state == ServiceStatus::kStopped) {
    st.win32_exit_code = report.win32_exit_code;
    st.service_exit_code = report.service_exit_code;
  } else {
    st.win32_exit_code = kExitProcessAborted;
  }
  return st;
}

}  // namespace

std::string ServiceStatusPath(std::string_view run_folder, std::string_view name) {
  return std::string(run_folder) + "/" + std::string(name) + ".status";
}

base::Status ReportServiceStatus(std::string_view run_folder, std::string_view name,
                                 const ServiceStatus& status) {
  std::string text = fmt::format("{} {}", status.state, status.process_id);
  const bool progress =
      status.check_point != 0 || status.wait_hint != 0 || status.controls_accepted != 0;
  if (status.state == ServiceStatus::kStopped || progress) {
    text += fmt::format(" {} {}", status.win32_exit_code, status.service_exit_code);
  }
  if (progress) {
    text +=
        fmt::format(" {} {} {}", status.check_point, status.wait_hint, status.controls_accepted);
  }
  return atomicfile::Write(ServiceStatusPath(run_folder, name), text + "\n", 0644, 0755);
}

class LinuxServiceControl::LinuxService final : public Service {
 public:
  LinuxService(LinuxServiceControl& owner, std::string name, const ServiceProgram& program,
               ServiceAccess access)
      : owner_(owner),
        name_(std::move(name)),
        unit_(unitOf(name_)),
        status_path_(ServiceStatusPath(owner.run_folder_, name_)),
        program_(program),
        access_(access) {}

  base::Result<ServiceStatus> Query() override {
    base::Result<std::vector<int>> pids = owner_.units_.Processes(unit_);
    if (!pids && !pids.error().Is(kErrNoJob)) return base::Fail(pids.error());
    base::Result<std::optional<ServiceStatus>> reported = readStatus(status_path_);
    if (!reported) return base::Fail(reported.error());
    const std::optional<ServiceStatus>& report = *reported;

    ServiceStatus st;
    if (!pids || pids->empty()) {
      return report ? stoppedAs(*report) : ServiceStatus{.state = ServiceStatus::kStopped};
    }
    st.state = ServiceStatus::kRunning;
    st.process_id = mainProcess(*pids);
    if (!report) return st;
    const bool reporter_lives =
        std::find(pids->begin(), pids->end(), static_cast<int>(report->process_id)) != pids->end();
    if (report->process_id == 0) {
      // Started, and not yet heard from.
      st.state = ServiceStatus::kStartPending;
    } else if (!reporter_lives && program_.restarts_on_failure) {
      // What is left is the failure action's pause: a start is due, and a stop now ends the pause
      // so that none comes.
      st.state = ServiceStatus::kStartPending;
      st.process_id = 0;
    } else if (!reporter_lives) {
      // The process that reported is gone and what is left of the unit is ending.
      st.state = ServiceStatus::kStopPending;
    } else {
      st.process_id = report->process_id;
      st.state =
          report->state == ServiceStatus::kStopped ? ServiceStatus::kStopPending : report->state;
      if (st.state == report->state) {
        st.controls_accepted = report->controls_accepted;
        st.check_point = report->check_point;
        st.wait_hint = report->wait_hint;
      }
    }
    return st;
  }

  base::Status Start() override {
    if (access_ == ServiceAccess::kQuery) return base::Fail(base::Error(kErrServiceAccessDenied));
    base::Result<std::vector<int>> pids = owner_.units_.Processes(unit_);
    if (pids && !pids->empty()) return base::Fail(base::Error(kErrServiceAlreadyRunning));
    // The last run's report does not speak for this one; a reporting program is start-pending
    // until it speaks.
    if (::unlink(status_path_.c_str()) != 0 && errno != ENOENT) {
      return base::Fail(base::Error::FromErrno(errno, "remove", status_path_));
    }
    std::error_code ec;
    std::filesystem::create_directories(owner_.run_folder_, ec);
    if (ec) return base::Fail(base::Error::FromErrno(ec.value(), "mkdir", owner_.run_folder_));
    if (program_.reports_status) {
      base::Status s =
          ReportServiceStatus(owner_.run_folder_, name_, {.state = ServiceStatus::kStartPending});
      if (!s) return s;
    }
    const std::string out = owner_.run_folder_ + "/" + name_ + ".out";
    std::vector<std::string> args = {"--unit=" + unit_,
                                     "--collect",
                                     "-p",
                                     "StandardOutput=append:" + out,
                                     "-p",
                                     "StandardError=append:" + out};
    if (program_.restarts_on_failure) {
      const auto pause = std::chrono::duration_cast<std::chrono::seconds>(kServiceRestartDelay);
      args.insert(args.end(),
                  {"-p", "Restart=on-failure", "-p", fmt::format("RestartSec={}", pause.count())});
    }
    if (!program_.network_namespace.empty()) {
      args.insert(args.end(), {"-p", "NetworkNamespacePath=" + program_.network_namespace});
    }
    args.push_back("--");
    args.insert(args.end(), program_.argv.begin(), program_.argv.end());
    base::Result<std::string> started =
        owner_.units_.StartTransient(base::Context::Background(), args);
    if (!started) return base::Fail(started.error());
    return {};
  }

  base::Status SendStop() override {
    if (access_ != ServiceAccess::kAll) return base::Fail(base::Error(kErrServiceAccessDenied));
    base::Result<std::vector<int>> pids = owner_.units_.Processes(unit_);
    if (!pids || pids->empty()) return base::Fail(base::Error(kErrServiceNotActive));
    return owner_.units_.Signal(unit_, SIGTERM);
  }

 private:
  LinuxServiceControl& owner_;
  const std::string name_, unit_, status_path_;
  const ServiceProgram& program_;
  const ServiceAccess access_;
};

LinuxServiceControl::LinuxServiceControl(std::string run_folder, CgroupUnitRunner& units,
                                         Programs programs)
    : run_folder_(std::move(run_folder)), units_(units), programs_(std::move(programs)) {}

base::Result<std::unique_ptr<Service>> LinuxServiceControl::Open(std::string_view name,
                                                                 ServiceAccess access) {
  auto it = programs_.find(name);
  if (it == programs_.end()) {
    return base::Fail(base::Wrapf(base::Error(kErrServiceDoesNotExist), "open {}", name));
  }
  return std::make_unique<LinuxService>(*this, it->first, it->second, access);
}

base::Status LinuxServiceControl::EndProcess(uint32_t pid) {
  // 0 and ids past INT_MAX would read as "the process group" or "every process" to kill(2).
  if (pid == 0 || pid > INT_MAX) return base::Fail(base::Error::FromErrno(EINVAL));
  // The id comes from a status file or an earlier look and may belong to another process by now.
  // The pidfd pins the process that holds it now; it is ended only when it lies in one of our
  // services' units, and the signal goes through the pidfd, so it reaches the process that was
  // checked or none.
  base::UniqueFd process(openPidfd(static_cast<pid_t>(pid)));
  if (!process.valid()) return base::Fail(base::Error::FromErrno(errno));
  const bool ours = std::any_of(programs_.begin(), programs_.end(), [&](const auto& entry) {
    base::Result<std::vector<int>> pids = units_.Processes(unitOf(entry.first));
    return pids && std::find(pids->begin(), pids->end(), static_cast<int>(pid)) != pids->end();
  });
  if (!ours) return base::Fail(base::Error::FromErrno(ESRCH));
  if (signalPidfd(process.get(), SIGKILL) != 0) {
    return base::Fail(base::Error::FromErrno(errno));
  }
  return {};
}

}  // namespace pelmor::platform
