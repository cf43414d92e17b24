#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "agent/platform/cgroup_unit_runner.h"
#include "agent/platform/transient.h"
#include "base/file_lock.h"
#include "base/parse_int.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/read_file.h"
#include "base/strings.h"
#include "base/unique_fd.h"

extern char** environ;

namespace pelmor::platform {

namespace {

// What the detached child reports through its pipe when it cannot become the unit's process.
struct childFailure {
  int stage;  // 1: join the cgroup, 2: exec, 3: enter the network namespace
  int error;
};

// mountinfo escapes blanks and a few other bytes as \ooo.
std::string unescapeMountPath(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      int value = 0;
      bool octal = true;
      for (size_t k = 1; k <= 3; ++k) {
        char c = text[i + k];
        if (c < '0' || c > '7') octal = false;
        value = value * 8 + (c - '0');
      }
      if (octal) {
        out += static_cast<char>(value);
        i += 3;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

bool writeSmall(const std::string& path, std::string_view data) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  close(fd);
  return ok;
}

// Marks every descriptor above the standard three close-on-exec, so that the unit holds none of
// the agent's (its listening sockets above all: the unit outlives the agent, and a restarted
// agent must find its ports free). Marking rather than closing keeps the report pipe usable
// until the exec. Async-signal-safe.
void closeAboveStandardOnExec() {
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11: every descriptor up to the limit, one by one.
  rlimit limit{};
  int last = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                 ? static_cast<int>(limit.rlim_cur)
                 : 1 << 20;
  for (int fd = 3; fd < last; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// Moves the calling process into the network namespace `netns_fd` as `ip netns exec` does: in a
// mount namespace of its own (whose changes never reach the machine's), with a sysfs of that
// network namespace over /sys, so that /sys/class/net lists its links, and the cgroup v2
// hierarchy mounted again at /sys/fs/cgroup beneath it. Async-signal-safe; false with errno set.
bool enterNetworkNamespace(int netns_fd) {
  if (setns(netns_fd, CLONE_NEWNET) != 0) return false;
  if (unshare(CLONE_NEWNS) != 0) return false;
  if (mount("none", "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) return false;
  if (umount2("/sys", MNT_DETACH) != 0 && errno != EINVAL) return false;
  if (mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) return false;
  return mount("cgroup2", "/sys/fs/cgroup", "cgroup2", 0, nullptr) == 0;
}

// The unit's process after the second fork: only async-signal-safe calls from here to exec.
// `netns_fd` is the network namespace to run in, or -1 for this one.
[[noreturn]] void becomeUnit(const char* cgroup_dir, const char* procs_path, int log_fd,
                             int report_fd, int netns_fd, const char* path, char* const* argv) {
  setsid();
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
  mkdir(cgroup_dir, 0755);  // a concurrent collection may have removed an empty folder
  int procs = open(procs_path, O_WRONLY | O_CLOEXEC);
  if (procs < 0 || write(procs, "0", 1) != 1) {
    childFailure failure{1, errno};
    (void)!write(report_fd, &failure, sizeof failure);
    _exit(126);
  }
  close(procs);
  if (netns_fd >= 0 && !enterNetworkNamespace(netns_fd)) {
    childFailure failure{3, errno};
    (void)!write(report_fd, &failure, sizeof failure);
    _exit(126);
  }
  int null_fd = open("/dev/null", O_RDONLY);
  if (null_fd >= 0) dup2(null_fd, 0);
  dup2(log_fd, 1);
  dup2(log_fd, 2);
  closeAboveStandardOnExec();
  execve(path, argv, environ);
  childFailure failure{2, errno};
  (void)!write(report_fd, &failure, sizeof failure);
  _exit(127);
}

// A unit that restarts: a shell loop in the unit runs the command again the given seconds after
// it exits (on failure: after an exit that is not 0, and the loop ends with a clean one), as long
// as the unit lives; killing the unit ends both. The loops' texts are fixed; the pause and the
// command travel as their arguments, never inside the text.
constexpr char kShell[] = "/bin/sh";
constexpr char kRestartLoop[] = "pause=$1; shift; while :; do \"$@\"; sleep \"$pause\"; done";
constexpr char kRestartOnFailureLoop[] =
    "pause=$1; shift; while :; do \"$@\" && exit 0; sleep \"$pause\"; done";

}  // namespace

CgroupUnitRunner::CgroupUnitRunner(std::string root) : root_(std::move(root)) {}

base::Result<std::string> CgroupUnitRunner::FindMount() {
  base::Result<std::string> info = base::ReadFile("/proc/self/mountinfo");
  if (!info) return base::Fail(base::Wrapf(info.error(), "platform: find the cgroup v2 mount"));
  for (const std::string& line : base::SplitLines(*info)) {
    // "<id> <parent> <dev> <root> <mount point> <options> [optional...] - <type> <source> ..."
    size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::vector<std::string> tail = base::Fields(std::string_view(line).substr(dash + 3));
    if (tail.empty() || tail[0] != "cgroup2") continue;
    std::vector<std::string> head = base::Fields(std::string_view(line).substr(0, dash));
    if (head.size() < 5) continue;
    return unescapeMountPath(head[4]);
  }
  return base::Fail(base::Error("platform: no cgroup v2 hierarchy is mounted"));
}

base::Result<std::unique_ptr<CgroupUnitRunner>> CgroupUnitRunner::Open(std::string_view subtree) {
  base::Result<std::string> mount = FindMount();
  if (!mount) return base::Fail(mount.error());
  std::string root = *mount + "/" + std::string(subtree);
  if (mkdir(root.c_str(), 0755) != 0 && errno != EEXIST) {
    return base::Fail(
        base::Wrapf(base::Error::FromErrno(errno, "mkdir", root), "platform: unit folder"));
  }
  return std::make_unique<CgroupUnitRunner>(std::move(root));
}

base::Result<std::string> CgroupUnitRunner::folder(std::string_view unit) const {
  if (unit.empty() || unit.find('/') != std::string_view::npos || unit.starts_with('.') ||
      unit.find('\0') != std::string_view::npos) {
    return base::Fail(base::Errorf("platform: bad unit name {}", base::Quote(unit)));
  }
  return root_ + "/" + std::string(unit);
}

base::Result<std::vector<int>> CgroupUnitRunner::Processes(std::string_view unit) {
  base::Result<std::string> dir = folder(unit);
  if (!dir) return base::Fail(dir.error());
  base::Result<std::string> procs = base::ReadFile(*dir + "/cgroup.procs");
  if (!procs) {
    if (procs.error().IsNotExist()) return base::Fail(base::Error(kErrNoJob));
    return base::Fail(base::Wrapf(procs.error(), "query unit {}", unit));
  }
  std::vector<int> pids;
  for (const std::string& field : base::Fields(*procs)) {
    std::optional<uint64_t> pid = base::ParseUint64(field);
    if (pid && *pid > 0 && *pid <= INT_MAX) pids.push_back(static_cast<int>(*pid));
  }
  return pids;
}

base::Result<uint32_t> CgroupUnitRunner::ActiveProcesses(std::string_view unit) {
  base::Result<std::vector<int>> pids = Processes(unit);
  if (!pids) return base::Fail(pids.error());
  // An empty unit is collected, as a job object goes away with its last process: its name
  // comes free. A failure (a process joining meanwhile) leaves it for the next look.
  if (pids->empty() && rmdir(folder(unit)->c_str()) == 0) return base::Fail(base::Error(kErrNoJob));
  return static_cast<uint32_t>(pids->size());
}

base::Status CgroupUnitRunner::Signal(std::string_view unit, int sig) {
  base::Result<std::vector<int>> pids = Processes(unit);
  if (!pids) return base::Fail(pids.error());
  for (int pid : *pids) kill(pid, sig);
  return {};
}

void CgroupUnitRunner::UnitKill(std::string_view unit) {
  base::Result<std::string> dir = folder(unit);
  if (!dir) return;
  if (writeSmall(*dir + "/cgroup.kill", "1")) return;
  // Kernels before 5.14 have no cgroup.kill: end the listed processes one by one.
  (void)Signal(unit, SIGKILL);
}

base::Result<std::string> CgroupUnitRunner::StartTransient(const base::Context&,
                                                           const std::vector<std::string>& args) {
  base::Result<internal::transient> t = internal::parseTransient(args);
  if (!t) return base::Fail(t.error());
  base::Result<std::string> dir = folder(t->unit);
  if (!dir) return base::Fail(dir.error());

  // Everything that can refuse the command is settled before the log is touched, so that a
  // start that never runs leaves the last real run's log where it was.
  const std::string& name = t->exec[0];
  base::Result<std::string> path = base::LookPath(name);
  if (!path) return base::Fail(base::Wrapf(path.error(), "start {}", name));
  for (const std::string& arg : t->exec) {
    // execve would cut such an argument short; base::Run refuses it the same way.
    if (arg.find('\0') != std::string::npos) {
      return base::Fail(
          base::Wrapf(base::Error::FromErrno(EINVAL, "fork/exec", *path), "start {}", name));
    }
  }

  // The namespace is held open from here, so that the unit's process enters the one named now.
  base::UniqueFd netns;
  if (!t->network_namespace.empty()) {
    netns = base::UniqueFd(open(t->network_namespace.c_str(), O_RDONLY | O_CLOEXEC));
    if (!netns.valid()) {
      return base::Fail(base::Wrapf(base::Error::FromErrno(errno, "open", t->network_namespace),
                                    "start {}: its network namespace", name));
    }
  }

  // From the look at the unit's processes until its process has joined the unit, no other start
  // under this root (in this agent or another) may look: both would find the unit empty.
  base::Result<base::UniqueFd> lock = base::LockExclusive(root_, base::LockTarget::kFolder);
  if (!lock) return base::Fail(base::Wrapf(lock.error(), "platform: lock unit starts"));
  base::Result<uint32_t> count = ActiveProcesses(t->unit);
  if (count && *count > 0) {
    return base::Fail(
        base::Errorf("unit {} is already running ({} processes in its job)", t->unit, *count));
  }
  if (mkdir(dir->c_str(), 0755) != 0 && errno != EEXIST) {
    return base::Fail(
        base::Wrapf(base::Error::FromErrno(errno, "mkdir", *dir), "create unit {}", t->unit));
  }

  // Every start begins a fresh log; the run before stays as ".prev", and comes back when this
  // start fails after all.
  const std::string log_path = t->log.empty() ? std::string("/dev/null") : t->log;
  const std::string prev_path = t->log + ".prev";
  const bool rotated = !t->log.empty() && rename(t->log.c_str(), prev_path.c_str()) == 0;
  auto failed = [&](base::Error error) -> base::Result<std::string> {
    if (rotated) rename(prev_path.c_str(), t->log.c_str());
    return base::Fail(std::move(error));
  };
  base::UniqueFd log_fd(open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640));
  if (!log_fd.valid()) {
    return failed(
        base::Wrapf(base::Error::FromErrno(errno, "open", log_path), "open unit log {}", log_path));
  }

  std::vector<std::string> exec = t->exec;
  std::string program = *path;
  if (t->restart) {
    exec[0] = program;
    exec.insert(exec.begin(), {kShell, "-c", t->on_failure ? kRestartOnFailureLoop : kRestartLoop,
                               name, std::to_string(t->restart_sec)});
    program = kShell;
  }
  std::vector<char*> argv;
  for (std::string& arg : exec) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::string procs_path = *dir + "/cgroup.procs";

  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    return failed(base::Wrapf(base::Error::FromErrno(errno, "pipe"), "start {}", name));
  }
  base::UniqueFd report_read(report[0]), report_write(report[1]);
  pid_t child = fork();
  if (child == 0) {
    // The second fork leaves the unit's process without us as its parent, so it lives on
    // when the agent ends.
    pid_t unit_pid = fork();
    if (unit_pid == 0) {
      becomeUnit(dir->c_str(), procs_path.c_str(), log_fd.get(), report_write.get(),
                 netns.valid() ? netns.get() : -1, program.c_str(), argv.data());
    }
    _exit(unit_pid < 0 ? 1 : 0);
  }
  int fork_errno = errno;
  report_write.Close();
  log_fd.Close();
  if (child < 0) {
    return failed(base::Wrapf(base::Error::FromErrno(fork_errno, "fork"), "start {}", name));
  }
  int wstatus = 0;
  while (waitpid(child, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // End of file without a report: the exec has happened, after the process joined the unit.
  childFailure failure{};
  ssize_t n;
  do {
    n = read(report_read.get(), &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof failure)) {
    base::Error cause = base::Error::FromErrno(failure.error);
    if (failure.stage == 1) return failed(base::Wrapf(cause, "join {} to unit {}", name, t->unit));
    if (failure.stage == 3) {
      return failed(
          base::Wrapf(cause, "start {} in the network namespace {}", name, t->network_namespace));
    }
    return failed(base::Wrapf(cause, "start {}", name));
  }
  if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) {
    return failed(base::Errorf("start {}: cannot fork", name));
  }
  return std::string();
}

}  // namespace pelmor::platform
