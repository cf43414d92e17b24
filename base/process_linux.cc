#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>

#include "base/process.h"
#include "base/process_internal.h"

extern char** environ;

#include "base/quote.h"
#include "base/strings.h"
#include "base/unique_fd.h"

namespace pelmor::base {

using internal::ExecError;
using internal::Sink;

namespace {

// Go's filepath.Join for the few places a path is put together from parts.
std::string CleanJoin(std::string_view dir, std::string_view file) {
  std::string joined = std::filesystem::path(dir).append(file).lexically_normal().string();
  while (joined.size() > 1 && joined.back() == '/') joined.pop_back();
  return joined;
}

Status FindExecutable(const std::string& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return Fail(Error::FromErrno(errno, "stat", file));
  if (!S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0) return {};
  return Fail(Error(kErrPermission));
}

using Fd = UniqueFd;

// Keeps our descriptors above 0, 1 and 2, so that the child's dup2 onto the standard
// descriptors can never overwrite one of them before it is copied (when this process runs with
// a standard descriptor closed).
Status AboveStandard(Fd& fd) {
  if (fd.get() > 2) return {};
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return Fail(Error::FromErrno(errno, "fcntl"));
  fd = Fd(moved);
  return {};
}

// A pipe with both ends close-on-exec; the end this process keeps is non-blocking.
Status MakePipe(Fd& read_end, Fd& write_end, bool parent_reads) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Error::FromErrno(errno, "pipe2"));
  read_end = Fd(fds[0]);
  write_end = Fd(fds[1]);
  if (auto s = AboveStandard(read_end); !s) return s;
  if (auto s = AboveStandard(write_end); !s) return s;
  int parent = parent_reads ? read_end.get() : write_end.get();
  if (::fcntl(parent, F_SETFL, O_NONBLOCK) != 0) return Fail(Error::FromErrno(errno, "fcntl"));
  return {};
}

// The child's environment as "KEY=VALUE" strings, each key once, the last setting winning (as
// Go's exec.Cmd does), with PWD following a changed folder when the environment is inherited.
Result<std::vector<std::string>> ChildEnvironment(const RunOptions& options) {
  std::vector<std::string> env;
  if (options.env_mode == EnvMode::kInherit) {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      env.emplace_back(*entry);
    }
    if (!options.dir.empty()) {
      std::error_code ec;
      std::filesystem::path cwd = std::filesystem::current_path(ec);
      if (!ec) env.push_back("PWD=" + CleanJoin(cwd.string(), options.dir));
    }
  }
  for (const auto& [key, value] : options.env) {
    if (key.find('\0') != std::string::npos || value.find('\0') != std::string::npos) {
      return Fail(Error("exec: environment variable contains NUL"));
    }
    env.push_back(key + "=" + value);
  }
  std::vector<std::string> deduplicated;
  std::set<std::string_view> seen;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    size_t eq = it->find('=');
    if (eq == std::string::npos) {
      if (!it->empty()) deduplicated.push_back(*it);
      continue;
    }
    if (seen.insert(std::string_view(*it).substr(0, eq)).second) deduplicated.push_back(*it);
  }
  return std::vector<std::string>(deduplicated.rbegin(), deduplicated.rend());
}

std::vector<char*> PointerArray(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Starts the child in a process group of its own with default signal handling and an empty
// signal mask, whatever this process has set, and with no descriptor but 0, 1 and 2.
Result<pid_t> Spawn(const std::string& path, std::vector<std::string>& argv,
                    std::vector<std::string>& env, const std::string& dir, int stdin_fd,
                    int stdout_fd, int stderr_fd) {
  SpawnSetup setup;
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setflags(&setup.attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawn_file_actions_adddup2(&setup.actions, stdin_fd, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, stdout_fd, 1);
  posix_spawn_file_actions_adddup2(&setup.actions, stderr_fd, 2);
  // Descriptors that another thread opened without O_CLOEXEC must not leak into the child.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions, dir.c_str());
  std::vector<char*> argv_pointers = PointerArray(argv);
  std::vector<char*> env_pointers = PointerArray(env);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attr, argv_pointers.data(),
                         env_pointers.data());
  if (rc != 0) return Fail(Error::FromErrno(rc, "fork/exec", path));
  return pid;
}

// Keeps SIGPIPE away from this thread while it writes to a child that may have stopped reading;
// the write then fails with EPIPE instead. The signal a failed write raised is taken back.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeBlock() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

  void Consume() {
    if (was_pending_) return;
    timespec zero{};
    sigtimedwait(&set_, nullptr, &zero);
  }

 private:
  sigset_t set_;
  sigset_t old_;
  bool was_pending_ = false;
};

// Reads what the pipe holds now; closes it at end of file.
void Drain(Fd& fd, Sink& sink) {
  char buffer[64 * 1024];
  while (fd.valid()) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      sink.Append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      fd.Close();
    } else if (errno == EAGAIN) {
      return;
    }
  }
}

// Writes what the pipe takes now; closes it when all is written or the child stopped reading.
void Feed(Fd& fd, std::string_view input, size_t& written, SigpipeBlock& sigpipe) {
  while (fd.valid() && written < input.size()) {
    ssize_t n = ::write(fd.get(), input.data() + written, input.size() - written);
    if (n >= 0) {
      written += static_cast<size_t>(n);
    } else if (errno == EAGAIN) {
      return;
    } else if (errno != EINTR) {
      if (errno == EPIPE) sigpipe.Consume();
      fd.Close();
    }
  }
  fd.Close();
}

// What the cancel callback and the reaper share: the kill must never reach a pid that has been
// reaped (and may belong to someone else by now).
struct KillSwitch {
  std::mutex mutex;
  pid_t pid = 0;
  bool reaped = false;
  bool killed = false;
  int wake_fd = -1;

  void Kill() {
    std::lock_guard lock(mutex);
    if (!reaped) {
      ::kill(-pid, SIGKILL);
      killed = true;
    }
    char byte = 1;
    if (::write(wake_fd, &byte, 1) < 0) {
      // The wake pipe is full: the loop has been woken already.
    }
  }
};

ExitInfo Decode(int wstatus) {
  if (WIFEXITED(wstatus)) return ExitInfo::Exited(WEXITSTATUS(wstatus));
  if (WIFSIGNALED(wstatus)) return ExitInfo::Signaled(WTERMSIG(wstatus), WCOREDUMP(wstatus));
  return ExitInfo{};
}

}  // namespace

Result<std::string> LookPath(std::string_view file) {
  std::string name(file);
  if (name.find('/') != std::string::npos) {
    if (auto found = FindExecutable(name); !found) return Fail(ExecError(name, found.error()));
    return name;
  }
  const char* path_env = std::getenv("PATH");
  std::string_view list = path_env != nullptr ? path_env : "";
  // Go's filepath.SplitList: nothing for an empty $PATH, otherwise every entry, empty ones too.
  while (!list.empty()) {
    size_t colon = list.find(':');
    std::string_view dir = list.substr(0, colon);
    std::string candidate = CleanJoin(dir.empty() ? "." : dir, name);
    if (FindExecutable(candidate)) {
      if (candidate.front() != '/') return Fail(ExecError(name, Error(kErrDot)));
      return candidate;
    }
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
    if (list.empty()) list = ".";  // a trailing colon is a last, empty entry
  }
  return Fail(ExecError(name, Error(kErrNotFound)));
}

namespace internal {

// A name with a slash is a path as it stands; any other is looked up in $PATH.
Result<std::string> ProgramPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  return LookPath(name);
}

Status CheckWorkingDir(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return Fail(Error::FromErrno(errno, "chdir", dir));
  return {};
}

}  // namespace internal

RunResult Run(const Context& ctx, std::vector<std::string> argv, RunOptions options) {
  RunResult result;
  auto fail = [&result](Error error) {
    result.status = Fail(std::move(error));
    return std::move(result);
  };

  Result<std::string> checked = internal::StartablePath(ctx, argv, options);
  if (!checked) return fail(checked.error());
  const std::string& path = *checked;
  auto env = ChildEnvironment(options);
  if (!env) return fail(env.error());

  const bool separate = options.output == OutputMode::kSeparate;
  Fd stdin_read, stdin_write, out_read, out_write, err_read, err_write, wake_read, wake_write;
  if (options.stdin_fd >= 0) {
    stdin_read = Fd(::fcntl(options.stdin_fd, F_DUPFD_CLOEXEC, 3));
    if (!stdin_read.valid()) return fail(Error::FromErrno(errno, "fcntl"));
  } else if (options.input.empty()) {
    stdin_read = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!stdin_read.valid()) return fail(Error::FromErrno(errno, "open", "/dev/null"));
    if (auto s = AboveStandard(stdin_read); !s) return fail(s.error());
  } else if (auto s = MakePipe(stdin_read, stdin_write, false); !s) {
    return fail(s.error());
  }
  if (auto s = MakePipe(out_read, out_write, true); !s) return fail(s.error());
  if (separate) {
    if (auto s = MakePipe(err_read, err_write, true); !s) return fail(s.error());
  }
  if (auto s = MakePipe(wake_read, wake_write, true); !s) return fail(s.error());
  if (::fcntl(wake_write.get(), F_SETFL, O_NONBLOCK) != 0) {
    return fail(Error::FromErrno(errno, "fcntl"));
  }

  auto pid = Spawn(path, argv, *env, options.dir, stdin_read.get(), out_write.get(),
                   separate ? err_write.get() : out_write.get());
  if (!pid) return fail(pid.error());
  // Only the child holds these now, so that end of file comes when it (and what it started)
  // is gone.
  stdin_read.Close();
  out_write.Close();
  err_write.Close();

  KillSwitch kill_switch;
  kill_switch.pid = *pid;
  kill_switch.wake_fd = wake_write.get();
  CancelRegistration on_cancel = ctx.OnCancel([&kill_switch] { kill_switch.Kill(); });

  std::optional<SigpipeBlock> sigpipe;
  if (stdin_write.valid()) sigpipe.emplace();
  Sink out_sink{&result.output, options.output_cap, &result.truncated};
  Sink err_sink{&result.error_output, options.output_cap, &result.truncated};
  size_t written = 0;
  std::optional<Error> io_error;
  while (stdin_write.valid() || out_read.valid() || err_read.valid()) {
    pollfd fds[4];
    nfds_t count = 0;
    auto watch = [&](const Fd& fd, short events) {
      fds[count] = pollfd{fd.valid() ? fd.get() : -1, events, 0};
      return count++;
    };
    nfds_t in_at = watch(stdin_write, POLLOUT);
    nfds_t out_at = watch(out_read, POLLIN);
    nfds_t err_at = watch(err_read, POLLIN);
    nfds_t wake_at = watch(wake_read, POLLIN);
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      io_error = Error::FromErrno(errno, "poll");
      kill_switch.Kill();
      break;
    }
    if (fds[in_at].revents != 0) Feed(stdin_write, options.input, written, *sigpipe);
    if (fds[out_at].revents != 0) Drain(out_read, out_sink);
    if (fds[err_at].revents != 0) Drain(err_read, err_sink);
    if (fds[wake_at].revents != 0) {
      // Killed: take what is buffered, and stop waiting for end of file, which a process that
      // left the group could hold back for ever.
      Drain(out_read, out_sink);
      Drain(err_read, err_sink);
      break;
    }
  }
  stdin_write.Close();
  out_read.Close();
  err_read.Close();
  sigpipe.reset();

  // Wait for the exit without reaping, so that the pid stays ours while a kill may still come.
  siginfo_t info{};
  int waited;
  do {
    waited = ::waitid(P_PID, static_cast<id_t>(*pid), &info, WEXITED | WNOWAIT);
  } while (waited != 0 && errno == EINTR);
  int wait_errno = waited != 0 ? errno : 0;
  bool killed;
  int wstatus = 0;
  {
    std::lock_guard lock(kill_switch.mutex);
    kill_switch.reaped = true;
    killed = kill_switch.killed;
    if (wait_errno == 0) {
      while (::waitpid(*pid, &wstatus, 0) < 0 && errno == EINTR) {
      }
    }
  }
  on_cancel.Reset();
  if (wait_errno != 0) return fail(Error::FromErrno(wait_errno, "waitid"));
  result.exit = Decode(wstatus);
  if (io_error) return fail(*io_error);
  if (result.exit.Success()) return result;
  Error error = ExitStatusError(result.exit);
  if (killed) {
    if (auto ended = ctx.Err(); !ended)
      error = Error::Wrapping(error.message(), {error, ended.error()});
  }
  return fail(std::move(error));
}

}  // namespace pelmor::base
