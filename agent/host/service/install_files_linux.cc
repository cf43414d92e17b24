// Copies through the kernel where it can.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "agent/host/service/install_files.h"
#include "base/unique_fd.h"

namespace pelmor::host {

// Writes `to` in place, so a failure midway can leave it partly filled, unlike installFile.
base::Status copyFile(const std::string& from, const std::string& to, mode_t mode) {
  const std::string folder = std::filesystem::path(to).parent_path().string();
  if (base::Status made = atomicfile::internal::systemFilesystem().mkdirAll(folder, 0755); !made) {
    return made;
  }
  base::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return base::Fail(base::Error::FromErrno(errno, "open", from));
  // O_NOFOLLOW refuses a link only as the last part of the path; links among the parent folders
  // are still followed.
  base::UniqueFd out(
      ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!out.valid()) return base::Fail(base::Error::FromErrno(errno, "open", to));
  // An earlier file of that name keeps its mode through O_TRUNC.
  if (::fchmod(out.get(), mode) != 0) return base::Fail(base::Error::FromErrno(errno, "chmod", to));
  // In the kernel where it can (no copy through this process), else through a buffer.
  while (true) {
    // Null offsets make the call use and advance both files' own positions, so the buffered copy
    // below can continue wherever the kernel stopped.
    ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, size_t{1} << 30, 0);
    if (n > 0) continue;
    if (n == 0) break;
    if (errno == EINTR) continue;
    // These errors mean the kernel cannot copy between this pair of files, so the buffer takes
    // over; others are real failures.
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
      return base::Fail(base::Wrapf(base::Error::FromErrno(errno, "copy", from), "copy {}", from));
    }
    std::string buffer(size_t{1} << 20, '\0');
    while (true) {
      ssize_t r = ::read(in.get(), buffer.data(), buffer.size());
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return base::Fail(base::Error::FromErrno(errno, "read", from));
      if (r == 0) break;
      // A write may take less than it was given: of 1,000 bytes it may take 600, and the next
      // round writes 400 from offset 600.
      for (ssize_t done = 0; done < r;) {
        ssize_t w = ::write(out.get(), buffer.data() + done, static_cast<size_t>(r - done));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return base::Fail(base::Error::FromErrno(errno, "write", to));
        done += w;
      }
    }
    break;
  }
  // Closed by hand because some file systems report a failed write only here; release keeps the
  // UniqueFd from closing the descriptor again.
  if (::close(out.release()) != 0) return base::Fail(base::Error::FromErrno(errno, "close", to));
  return {};
}

}  // namespace pelmor::host
