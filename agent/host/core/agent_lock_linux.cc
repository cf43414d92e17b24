#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "agent/host/core/agent_lock.h"
#include "base/file_lock.h"
#include "base/socket_folder.h"

namespace pelmor::host {
namespace {

// The id written in the lock file; 0 when it holds none yet.
int64_t holderPid(int fd) {
  char buf[32];
  const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  if (n <= 0) return 0;
  return internal::lockedPid(std::string_view(buf, static_cast<size_t>(n)));
}

}  // namespace

base::Result<base::UniqueFd> HoldAgentLock(const DataFolder& folder) {
  const std::string path = AgentLockPath(folder);
  const std::string run = folder.Dir(path);
  // A run folder made here is private, and the admin socket opens it further when an installing
  // user must pass; a data folder made here lets that user pass already.
  for (auto [dir, mode] :
       {std::pair{folder.root(), base::kFolderPassable}, std::pair{run, base::kFolderPrivate}}) {
    if (base::Result<bool> made = base::MakeFolder(dir, mode); !made) {
      return base::Fail(made.error());
    }
  }
  base::Result<std::optional<base::UniqueFd>> lock =
      base::TryLockExclusive(path, base::LockTarget::kFile);
  if (!lock) return base::Fail(lock.error());
  if (!lock->has_value()) {
    std::optional<int64_t> pid = AgentLockHolder(folder);
    return base::Fail(AlreadyRunning(pid.value_or(0)));
  }
  base::UniqueFd fd = std::move(**lock);
  const std::string text = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd.get(), 0) != 0 ||
      ::pwrite(fd.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    return base::Fail(base::Error::FromErrno(errno, "write", path));
  }
  return fd;
}

std::optional<int64_t> AgentLockHolder(const DataFolder& folder) {
  const std::string path = AgentLockPath(folder);
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return std::nullopt;
  // A shared lock is free exactly while no agent holds its exclusive one.
  while (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return holderPid(fd.get());
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace pelmor::host
