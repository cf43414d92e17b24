/*
 * Sends a state string as one datagram over a fresh Unix socket, closed again before Notify
 * returns. Adopt moves the socket's name from the environment into process-wide storage, which
 * Notify tries first; with nothing stored it reads the environment at the time of the call.
 */
#include "shared/sdnotify/sdnotify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace pelmor::sdnotify {

namespace {

// Written once by Adopt before any task starts, only read afterwards.
std::string& Adopted() {
  static std::string socket;
  return socket;
}

}  // namespace

void Adopt() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  if (!socket || !*socket) return;
  // The copy has to come before unsetenv, which may invalidate the pointer from getenv.
  Adopted() = socket;
  ::unsetenv("NOTIFY_SOCKET");
}

base::Status Notify(std::string_view state) {
  std::string path = Adopted();
  if (path.empty()) {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    if (socket) path = socket;
  }
  if (path.empty()) return {};
  if (path[0] == '@') path[0] = '\0';

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    return base::Fail(base::Error::FromErrno(ENAMETOOLONG, "dial unixgram", path));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  // An abstract name is made of the bytes within this length, so counting the zero padding of
  // sun_path would name a different socket.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "socket"));
  base::Status result;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), length) != 0) {
    result = base::Fail(base::Error::FromErrno(errno, "dial unixgram", path));
  } else if (::send(fd, state.data(), state.size(), MSG_NOSIGNAL) < 0) {
    result = base::Fail(base::Error::FromErrno(errno, "write unixgram", path));
  }
  ::close(fd);
  return result;
}

}  // namespace pelmor::sdnotify
