/*
 * Reads the recorded release whole, decodes it as JSON and hands it out only if it names a
 * version. Each way of failing ends in the same empty optional, so a caller cannot tell the
 * reasons apart; only the log does.
 */
#include "agent/host/guest_release.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace pelmor::host::internal {

namespace {

base::Result<std::string> readAll(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open", path));
  std::string data;
  char buffer[16 * 1024];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      // A read may return less than the file holds, so pieces are appended until a read returns
      // zero. An interrupted read simply goes round again.
      data.append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // Built before the close, which could overwrite errno.
      base::Error error = base::Error::FromErrno(errno, "read", path);
      ::close(fd);
      return base::Fail(error);
    }
  }
  ::close(fd);
  return data;
}

}  // namespace

std::optional<GuestRelease> cachedGuestRelease(const Config& config, const base::Logf& log) {
  const std::string& path = config.guest_release_cache;
  if (path.empty()) return std::nullopt;
  base::Result<std::string> raw = readAll(path);
  if (!raw) {
    log("guest update: no recorded guest release at {} ({})", path, raw.error());
    return std::nullopt;
  }
  base::Result<GuestRelease> release = base::DecodeJson<GuestRelease>(*raw);
  if (!release) {
    log("guest update: recorded guest release at {} unreadable ({})", path, release.error());
    return std::nullopt;
  }
  // Only the version is required; the other members may be empty, and callers must allow for that.
  if (release->version.empty()) {
    // It decoded but names no version: there is no error to show, which reads as Go's nil.
    log("guest update: recorded guest release at {} unreadable (<nil>)", path);
    return std::nullopt;
  }
  return *release;
}

}  // namespace pelmor::host::internal
