/*
 * Runs a service handler in an ordinary Linux process. Dispatch starts a watcher that turns
 * SIGTERM and SIGINT into stop requests in the session's mailbox, while the handler, on the
 * calling thread, takes them with Next and writes its states with Report. The first status write
 * that fails is kept and becomes Dispatch's result once the handler has ended. IsService decides
 * from the process's cgroup file alone.
 */
#include <unistd.h>

#include <mutex>

#include "agent/platform/linux_service_control.h"
#include "agent/platform/service_host.h"
#include "base/mailbox.h"
#include "base/read_file.h"
#include "base/stop_signals.h"
#include "base/strings.h"
#include "base/task_group.h"

namespace pelmor::platform {
namespace {

// One dispatch: SIGTERM and SIGINT become stop requests, reports go to the status file.
class linuxSession final : public ServiceSession {
 public:
  linuxSession(std::string_view run_folder, std::string_view name)
      : run_folder_(run_folder), name_(name) {}

  std::optional<ChangeRequest> Next(const base::Context& until) override {
    return requests_.Receive(until);
  }

  void Report(const ServiceStatus& status) override {
    // The process id is filled in on a copy, replacing whatever the handler passed.
    ServiceStatus st = status;
    st.process_id = static_cast<uint32_t>(::getpid());
    base::Status s = ReportServiceStatus(run_folder_, name_, st);
    std::lock_guard lock(mutex_);
    // Report returns nothing, so the handler goes on after a failed write; later errors do not
    // replace the first.
    if (!s && !error_) error_ = s.error();
  }

  void Post(ChangeRequest r) { requests_.Post(r); }

  // The first report that could not be written.
  base::Status Failure() {
    std::lock_guard lock(mutex_);
    if (error_) return base::Fail(base::Wrapf(*error_, "report the service status"));
    return {};
  }

 private:
  const std::string run_folder_, name_;
  base::Mailbox<ChangeRequest> requests_;
  std::mutex mutex_;
  std::optional<base::Error> error_;
};

}  // namespace

bool LinuxServiceHost::IsService(std::string_view name) {
  base::Result<std::string> text = base::ReadFile(cgroup_file_, 64 << 10);
  if (!text) return false;
  // The leading slash makes the whole last path component count:
  // "/pelmor/not-pelmor-agent.service" does not end with "/pelmor-agent.service".
  const std::string unit = "/" + std::string(name) + ".service";
  for (const std::string& line : base::SplitLines(*text)) {
    // The unified hierarchy's line: "0::/path/of/the/cgroup".
    if (!line.starts_with("0::")) continue;
    return line.ends_with(unit);
  }
  return false;
}

base::Status LinuxServiceHost::Dispatch(std::string_view name, ServiceHandler& handler) {
  linuxSession session(run_folder_, name);
  {
    // Declared after the session and in a block of its own: the watcher's callback refers to the
    // session, so it must have ended before the session goes.
    base::TaskGroup signals;
    signals.Go([&session](std::stop_token stop) {
      base::WatchStopSignals(stop, [&session] { session.Post({ServiceCommand::kStop}); });
    });
    // Reported before the watcher is joined, which takes up to its wake-up period.
    const uint32_t code = handler.Execute(session);
    session.Report({.state = ServiceStatus::kStopped, .win32_exit_code = code});
  }
  return session.Failure();
}

base::Status LinuxServiceHost::HoldAwake() {
  return base::Fail(base::Error(
      "this machine has no power manager that takes a keep-awake request from a service"));
}

}  // namespace pelmor::platform
