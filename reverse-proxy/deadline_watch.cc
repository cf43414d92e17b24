/*
 * One thread sleeps until the earliest deadline in due_ and shuts down the socket whose ticket it
 * belongs to. Arm and End edit due_ and armed_ together under mu_, so a ticket is in both or in
 * neither. A caller has to end its ticket before closing the descriptor, or a reused number could
 * be shut down instead.
 */
#include "reverse-proxy/deadline_watch.h"

#include <sys/socket.h>

namespace pelmor::reverseproxy {

DeadlineWatch::DeadlineWatch() : thread_([this](std::stop_token stop) { run(stop); }) {}

DeadlineWatch::~DeadlineWatch() {
  thread_.request_stop();
  wake_.notify_all();
}

std::uint64_t DeadlineWatch::Arm(int fd, base::Duration after) {
  base::SteadyTime at = std::chrono::steady_clock::now() + after;
  std::lock_guard lock(mu_);
  std::uint64_t ticket = next_++;
  armed_[ticket] = {fd, at};
  bool earliest = due_.empty() || at < due_.begin()->first;
  due_.emplace(at, ticket);
  // A later deadline needs no wake: the thread already wakes sooner and then looks again.
  if (earliest) wake_.notify_all();
  return ticket;
}

void DeadlineWatch::End(std::uint64_t ticket) {
  std::lock_guard lock(mu_);
  auto it = armed_.find(ticket);
  // A ticket that already fired is gone, so ending it late does nothing.
  if (it == armed_.end()) return;
  auto [first, last] = due_.equal_range(it->second.second);
  for (auto d = first; d != last; ++d) {
    if (d->second == ticket) {
      due_.erase(d);
      break;
    }
  }
  armed_.erase(it);
}

void DeadlineWatch::run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (due_.empty()) {
      wake_.wait(lock, stop, [this] { return !due_.empty(); });
      continue;
    }
    base::SteadyTime at = due_.begin()->first;
    if (std::chrono::steady_clock::now() < at) {
      wake_.wait_until(lock, stop, at,
                       [this, at] { return due_.empty() || due_.begin()->first < at; });
      continue;
    }
    std::uint64_t ticket = due_.begin()->second;
    due_.erase(due_.begin());
    // Under the lock, so End cannot return while the descriptor is being shut down.
    ::shutdown(armed_[ticket].first, SHUT_RDWR);
    armed_.erase(ticket);
  }
}

}  // namespace pelmor::reverseproxy
