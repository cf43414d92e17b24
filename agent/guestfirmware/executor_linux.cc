/*
 * Reads and writes files, runs programs and sets the host name directly on the running Linux
 * system. Failed system calls made here come back as errors built from errno. No method keeps
 * anything between calls.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "agent/guestfirmware/executor.h"
#include "base/mkdir_all.h"
#include "base/read_file.h"
#include "base/unique_fd.h"

namespace pelmor::guestfirmware {

namespace {

// Closes a descriptor on every way out.
using Fd = base::UniqueFd;

}  // namespace

base::Result<std::string> OsExecutor::ReadFile(const std::string& path) {
  return base::ReadFile(path);
}

base::RunResult OsExecutor::Run(const base::Context& ctx, const std::string& program,
                                const std::vector<std::string>& args) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  return base::Run(ctx, std::move(argv));
}

base::Status OsExecutor::Sethostname(const std::string& name) {
  if (::sethostname(name.data(), name.size()) != 0) {
    return base::Fail(base::Error::FromErrno(errno));
  }
  return {};
}

base::Status OsExecutor::WriteFile(const std::string& path, std::string_view data) {
  // "/a/b/c" creates "/a/b"; "/c" (slash at 0) and "c" (no slash) have no folder to create.
  if (auto slash = path.rfind('/'); slash != std::string::npos && slash > 0) {
    if (auto made = base::MkdirAll(path.substr(0, slash), 0755); !made) return made;
  }
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) return base::Fail(base::Error::FromErrno(errno, "open", path));
  while (!data.empty()) {
    // A write may take only part of the data, so the loop drops what went out and continues with
    // the rest.
    ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Error::FromErrno(errno, "write", path));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  // release() comes first so that the destructor cannot close the descriptor again; close itself
  // can still report a failed write.
  if (::close(fd.release()) != 0) return base::Fail(base::Error::FromErrno(errno, "close", path));
  return {};
}

}  // namespace pelmor::guestfirmware
