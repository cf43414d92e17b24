#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>

#include "agent/platform/process_table.h"
#include "base/parse_int.h"
#include "base/unique_fd.h"

namespace pelmor::platform {

base::Result<std::vector<RunningProcess>> LinuxProcessTable::List() {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return base::Fail(base::Error::FromErrno(errno, "open", "/proc"));
  std::vector<RunningProcess> out;
  while (dirent* e = ::readdir(proc)) {
    std::optional<uint64_t> pid = base::ParseUint64(e->d_name);
    if (!pid || *pid == 0 || *pid > INT_MAX) continue;
    // The program's own file, as a snapshot names it; kernel threads and processes gone
    // meanwhile have none.
    std::error_code ec;
    std::filesystem::path exe =
        std::filesystem::read_symlink("/proc/" + std::string(e->d_name) + "/exe", ec);
    if (ec) continue;
    std::string name = exe.filename().string();
    // A program replaced on disk while it runs reads "name (deleted)".
    constexpr std::string_view kDeleted = " (deleted)";
    if (name.ends_with(kDeleted)) name.resize(name.size() - kDeleted.size());
    out.push_back({static_cast<uint32_t>(*pid), std::move(name)});
  }
  ::closedir(proc);
  return out;
}

base::Status LinuxProcessTable::End(uint32_t pid, base::Duration bound) {
  if (pid == 0 || pid > INT_MAX) return base::Fail(base::Error::FromErrno(EINVAL));
  // Through a pidfd, so that a reused id is never signalled and the wait needs no polling.
  base::UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u)));
  if (!fd.valid()) return base::Fail(base::Error::FromErrno(errno, "pidfd_open"));
  if (::syscall(SYS_pidfd_send_signal, fd.get(), SIGKILL, nullptr, 0u) != 0 && errno != ESRCH) {
    return base::Fail(base::Error::FromErrno(errno, "kill"));
  }
  pollfd p{.fd = fd.get(), .events = POLLIN, .revents = 0};
  const int ms =
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(bound).count());
  int n;
  do {
    n = ::poll(&p, 1, ms);
  } while (n < 0 && errno == EINTR);
  if (n == 0) return base::Fail(base::Errorf("process {} did not end", pid));
  return {};
}

}  // namespace pelmor::platform
