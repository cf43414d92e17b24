#include "agent/host/service/install_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/duration.h"
#include "base/strings.h"
#include "base/unique_fd.h"

namespace pelmor::host {
namespace internal {

base::Status installFile(atomicfile::internal::Filesystem& fs, const std::string& from,
                         const std::string& to, mode_t mode) {
  base::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return base::Fail(base::Error::FromErrno(errno, "open", from));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return base::Fail(base::Error::FromErrno(errno, "stat", from));
  const std::string temp = to + kInstallTemp;
  if (base::Status gone = fs.remove(temp); !gone && !gone.error().IsNotExist()) return gone;
  // The final mode from the creation on: a narrower one never stands wider for a moment.
  const mode_t bits = mode != 0 ? mode : (st.st_mode & 07777);
  base::Result<std::unique_ptr<atomicfile::internal::Handle>> out = fs.createExclusive(temp, bits);
  if (!out) return base::Fail(out.error());
  auto abandon = [&](base::Error err) {
    (void)(*out)->Close();
    (void)fs.remove(temp);
    return base::Fail(std::move(err));
  };
  std::string buffer(size_t{1} << 20, '\0');
  while (true) {
    ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return abandon(base::Wrapf(base::Error::FromErrno(errno, "read", from), "copy {}", from));
    if (n == 0) break;
    if (base::Status w = (*out)->Write(std::string_view(buffer.data(), static_cast<size_t>(n)));
        !w) {
      return abandon(base::Wrapf(w.error(), "copy {}", from));
    }
  }
  if (base::Status s = (*out)->Sync(); !s) return abandon(s.error());
  if (base::Status c = (*out)->Close(); !c) {
    (void)fs.remove(temp);
    return c;
  }
  if (base::Status r = fs.rename(temp, to); !r) {
    (void)fs.remove(temp);
    return r;
  }
  return {};
}

base::Status removeRetried(atomicfile::internal::Filesystem& fs, const std::string& folder,
                           const base::Logf& logf, base::Clock& clock) {
  const base::SteadyTime first = clock.SteadyNow();
  base::Status removed = fs.removeAll(folder);
  if (removed) return {};
  logf("{}; retrying for up to {}", removed.error(), base::FormatDuration(kRemoveBound));
  while (clock.SteadyNow() - first < kRemoveBound) {
    if (!clock.Sleep(base::Context::Background(), kRemoveRetry)) break;
    removed = fs.removeAll(folder);
    if (removed) return {};
  }
  return removed;
}

}  // namespace internal

base::Status installFile(const std::string& from, const std::string& to, mode_t mode) {
  return internal::installFile(atomicfile::internal::systemFilesystem(), from, to, mode);
}

base::Status copyFile(const std::string& from, const std::string& to, mode_t mode) {
  const std::string folder = std::filesystem::path(to).parent_path().string();
  if (base::Status made = atomicfile::internal::systemFilesystem().mkdirAll(folder, 0755); !made) {
    return made;
  }
  base::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return base::Fail(base::Error::FromErrno(errno, "open", from));
  base::UniqueFd out(
      ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!out.valid()) return base::Fail(base::Error::FromErrno(errno, "open", to));
  // An earlier file of that name keeps its mode through O_TRUNC.
  if (::fchmod(out.get(), mode) != 0) return base::Fail(base::Error::FromErrno(errno, "chmod", to));
  // In the kernel where it can (no copy through this process), else through a buffer.
  while (true) {
    ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, size_t{1} << 30, 0);
    if (n > 0) continue;
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
      return base::Fail(base::Wrapf(base::Error::FromErrno(errno, "copy", from), "copy {}", from));
    }
    std::string buffer(size_t{1} << 20, '\0');
    while (true) {
      ssize_t r = ::read(in.get(), buffer.data(), buffer.size());
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return base::Fail(base::Error::FromErrno(errno, "read", from));
      if (r == 0) break;
      for (ssize_t done = 0; done < r;) {
        ssize_t w = ::write(out.get(), buffer.data() + done, static_cast<size_t>(r - done));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return base::Fail(base::Error::FromErrno(errno, "write", to));
        done += w;
      }
    }
    break;
  }
  if (::close(out.release()) != 0) return base::Fail(base::Error::FromErrno(errno, "close", to));
  return {};
}

base::Status removeRetried(const std::string& folder, const base::Logf& logf, base::Clock& clock) {
  return internal::removeRetried(atomicfile::internal::systemFilesystem(), folder, logf, clock);
}

base::Status freshDir(const std::string& folder, const base::Logf& logf, base::Clock& clock) {
  const base::Logf tagged([&logf](std::string_view line) { logf("install: {}", line); });
  if (base::Status s = removeRetried(folder, tagged, clock); !s) return s;
  return atomicfile::internal::systemFilesystem().mkdirAll(folder, 0755);
}

base::Status relink(const std::string& target, const std::string& link) {
  if (::unlink(link.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(base::Error::FromErrno(errno, "remove", link));
  }
  if (::symlink(target.c_str(), link.c_str()) != 0) {
    return base::Fail(base::Error::FromErrno(errno, "symlink", target + " " + link));
  }
  return {};
}

base::Status runCommand(const base::Context& ctx, base::CommandRunner& runner,
                        const std::vector<std::string>& argv) {
  base::RunResult r = runner.Run(ctx, argv);
  if (r.ok()) return {};
  std::vector<std::string> rest(argv.begin() + 1, argv.end());
  return base::Fail(
      base::Error::Wrapping(fmt::format("{} {}: {}: {}", argv[0], base::Join(rest, " "),
                                        r.status.error(), base::TrimSpace(r.output)),
                            {r.status.error()}));
}

}  // namespace pelmor::host
