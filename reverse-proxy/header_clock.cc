/*
 * Keeps the started clocks in a list ordered by due time, so the one timer is only ever set for
 * the front entry; firing shuts down the overdue sockets and sets the timer for the next.
 */
#include "reverse-proxy/header_clock.h"

#include <sys/socket.h>

namespace pelmor::reverseproxy {

void HeaderWatch::start(Entries::iterator entry) {
  entry->due = std::chrono::steady_clock::now() + limit_;
  // Must come before `running` is set, since listOf uses the old flag to find the entry's list.
  // Splicing keeps the iterator held by the HeaderClock valid.
  running_.splice(running_.end(), listOf(entry), entry);
  entry->running = true;
  // A wait already set is due no later than this clock: it re-arms for the rest when it fires.
  if (!armed_) arm(entry->due);
}

void HeaderWatch::stop(Entries::iterator entry) {
  if (!entry->running) return;
  parked_.splice(parked_.end(), running_, entry);
  entry->running = false;
}

void HeaderWatch::arm(base::SteadyTime at) {
  if (!timer_) return;
  armed_ = true;
  timer_->expires_at(at);
  timer_->async_wait([this](const boost::system::error_code& ec) {
    if (ec) return;
    armed_ = false;
    fire();
  });
}

void HeaderWatch::fire() {
  base::SteadyTime now = std::chrono::steady_clock::now();
  while (!running_.empty() && running_.front().due <= now) {
    ::shutdown(running_.front().fd, SHUT_RDWR);
    // Parking the front entry is what moves the loop on.
    stop(running_.begin());
  }
  if (!running_.empty()) arm(running_.front().due);
}

HeaderClock::~HeaderClock() { watch_.listOf(entry_).erase(entry_); }

}  // namespace pelmor::reverseproxy
