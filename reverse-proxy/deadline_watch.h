// Bounds blocking reads without timers on the sockets: a watched descriptor that passes its
// deadline is shut down, which wakes and fails whatever waits on it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include "base/time.h"

namespace pelmor::reverseproxy {

class DeadlineWatch {
 public:
  DeadlineWatch();
  ~DeadlineWatch();
  DeadlineWatch(const DeadlineWatch&) = delete;
  DeadlineWatch& operator=(const DeadlineWatch&) = delete;

  // Shuts `fd` down once `after` has passed, unless the returned ticket is ended first.
  std::uint64_t Arm(int fd, base::Duration after);
  // Ends a ticket; once this returns the descriptor is not touched for it again.
  void End(std::uint64_t ticket);

 private:
  void run(std::stop_token stop);

  std::mutex mu_;
  std::condition_variable_any wake_;
  std::uint64_t next_ = 1;
  std::multimap<base::SteadyTime, std::uint64_t> due_;
  std::map<std::uint64_t, std::pair<int, base::SteadyTime>> armed_;
  std::jthread thread_;
};

}  // namespace pelmor::reverseproxy
