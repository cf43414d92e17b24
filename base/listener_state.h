// What a Listener holds, shared by its system-independent part and the system's half.
#pragma once

#include <string>

#include "base/listener.h"
#include "base/pollable_fd.h"
#include "base/socket_address.h"

namespace pelmor::base {

namespace internal {
// Removes a Unix socket's file (the system's half).
void RemoveSocketFile(const std::string& path);

// One try of the system's accept on the listening socket: the connection, which no child holds,
// and its peer's address; or the error as Attempt has it (ECONNABORTED: one that went away before
// it was taken).
struct Accepted {
  int fd = -1;
  int error = 0;
  sockaddr_storage peer{};
};
Accepted AcceptOnce(int listener);
}  // namespace internal

struct Listener::State {
  State(UniqueFd fd, std::string name, std::string address, std::string unlink_path)
      : pollable(std::move(fd), std::move(name)),
        address(std::move(address)),
        unlink_path(std::move(unlink_path)) {}
  ~State() {
    // As Go's listener does, the socket file goes with the listener that made it.
    if (!unlink_path.empty()) internal::RemoveSocketFile(unlink_path);
  }
  internal::PollableFd pollable;
  std::string address;
  std::string unlink_path;
};

// The queue of connections not yet accepted.
inline constexpr int kListenBacklog = 128;

}  // namespace pelmor::base
