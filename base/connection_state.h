// What a Connection holds, shared by its system-independent part and the system's half.
#pragma once

#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/connection.h"
#include "base/pollable_fd.h"

namespace pelmor::base {

namespace internal {
// The system's halves: one read or write of the descriptor (`socket`: a socket, not a device).
Attempt ReadOnce(int fd, std::span<char> buffer);
Attempt WriteOnce(int fd, bool socket, std::string_view data);
}  // namespace internal

struct Connection::State {
  // Defined by the system's half: it tells a socket from a device.
  State(UniqueFd fd, std::string name);
  internal::PollableFd pollable;
  bool socket = false;
  std::mutex deadline_mu;
  SteadyTime read_deadline = SteadyTime::max();
  SteadyTime write_deadline = SteadyTime::max();

  SteadyTime ReadDeadline() {
    std::lock_guard lock(deadline_mu);
    return read_deadline;
  }
  SteadyTime WriteDeadline() {
    std::lock_guard lock(deadline_mu);
    return write_deadline;
  }
};

}  // namespace pelmor::base
