// What a Listener holds, shared by its system-independent part and the system's half.
#pragma once

#include <string>

#include "base/listener.h"
#include "base/pollable_fd.h"

namespace pelmor::base {

namespace internal {
// Removes a Unix socket's file (the system's half).
void RemoveSocketFile(const std::string& path);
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
