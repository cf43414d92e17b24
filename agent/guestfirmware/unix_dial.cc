#include "agent/guestfirmware/unix_dial.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace pelmor::guestfirmware {

base::Result<std::unique_ptr<FdStream>> DialUnix(std::string_view path) {
  std::string op = fmt::format("dial unix {}", path);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
    return base::Fail(base::Errorf("{}: invalid socket path", op));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, op + ": socket"));
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    close(fd);
    return base::Fail(base::Error::FromErrno(err, op + ": connect"));
  }
  return std::make_unique<FdStream>(fd, std::string(path));
}

}  // namespace pelmor::guestfirmware
