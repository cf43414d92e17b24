/*
 * Opens, reads and removes files below a root folder without following links. Both public
 * functions go through openBeneath, which first pins the root with a descriptor and then has the
 * kernel resolve the rest from there. What follows works on the descriptor it returns, so a path
 * swapped in the meantime is not looked up a second time.
 */
#include "agent/guestagent/core/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "base/unique_fd.h"

namespace pelmor::guestagent::internal {
namespace {

// A descriptor of `relative` below `root`; `relative` "" is the root itself.
base::Result<base::UniqueFd> openBeneath(const std::string& root, const std::string& relative,
                                         int flags) {
  // With O_PATH, O_NOFOLLOW alone would open a link itself; together with O_DIRECTORY a root that
  // is a link fails.
  base::UniqueFd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return base::Fail(base::Error::FromErrno(errno, "open", root));
  // openat2 rejects an empty path, so the root's own descriptor is returned here, without `flags`.
  if (relative.empty()) return dir;
  // Zeroed because the kernel refuses a call with stray values in fields that aren't used, such as
  // a mode without O_CREAT.
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC | O_NOFOLLOW);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, dir.get(), relative.c_str(), &how, sizeof how);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "openat2", root + "/" + relative));
  return base::UniqueFd(static_cast<int>(fd));
}

}  // namespace

base::Status removeBeneath(const std::string& root, const std::string& relative) {
  // "a/b/c" splits into the folder "a/b" and the name "c"; a plain "c" leaves the folder empty,
  // which means the root.
  const size_t slash = relative.rfind('/');
  const std::string parent = slash == std::string::npos ? "" : relative.substr(0, slash);
  const std::string last = slash == std::string::npos ? relative : relative.substr(slash + 1);
  base::Result<base::UniqueFd> dir = openBeneath(root, parent, O_PATH | O_DIRECTORY);
  if (!dir) {
    // Without the folder the file can't exist either, so there is nothing left to remove.
    if (dir.error().Errno() == ENOENT) return {};
    return base::Fail(dir.error());
  }
  // unlinkat doesn't follow a link in the last element but removes the link itself. With flags 0 a
  // folder is not removed and gives an error.
  if (::unlinkat(dir->get(), last.c_str(), 0) != 0 && errno != ENOENT) {
    return base::Fail(base::Error::FromErrno(errno, "unlinkat", root + "/" + relative));
  }
  return {};
}

base::Result<std::string> readBeneath(const std::string& root, const std::string& relative,
                                      size_t max_bytes) {
  // O_NONBLOCK so that opening a FIFO an app planted returns at once instead of waiting for a
  // writer; fstat then refuses anything but a regular file (a FIFO, /dev/zero's node).
  base::Result<base::UniqueFd> file = openBeneath(root, relative, O_RDONLY | O_NONBLOCK);
  if (!file) return base::Fail(file.error());
  struct stat info {};
  if (::fstat(file->get(), &info) != 0) {
    return base::Fail(base::Error::FromErrno(errno, "fstat", root + "/" + relative));
  }
  if (!S_ISREG(info.st_mode)) {
    return base::Fail(base::Errorf("read {}/{}: not a regular file", root, relative));
  }
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(file->get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::Error::FromErrno(errno, "read", root + "/" + relative));
    if (n == 0) return text;
    text.append(buffer, static_cast<size_t>(n));
    // The bytes read are counted instead of relying on the size from fstat, as the file may grow
    // meanwhile. Exactly max_bytes still passes, and `text` overshoots by at most one buffer
    // before the refusal.
    if (text.size() > max_bytes) {
      return base::Fail(base::Error::FromErrno(EFBIG, "read", root + "/" + relative));
    }
  }
}

}  // namespace pelmor::guestagent::internal
