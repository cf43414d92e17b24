/*
 * Moves a clock's entry between the running and parked lists of its watches, and keeps at most one
 * timer wait per watch, which shuts down the overdue sockets when it fires.
 */
#include "reverse-proxy/read_clock.h"

#include <sys/socket.h>

namespace pelmor::reverseproxy {

void ReadWatch::start(Entries::iterator entry, ReadWatch& to) {
  entry->due = std::chrono::steady_clock::now() + to.limit_;
  // listOf goes by the old `watch` and `running`, so both change only after the splice, which
  // keeps the iterator valid.
  to.running_.splice(to.running_.end(), entry->watch->listOf(*entry), entry);
  entry->watch = &to;
  entry->running = true;
  // A wait already set is due no later than this clock: it re-arms for the rest when it fires.
  if (!to.armed_) to.arm(entry->due);
}

void ReadWatch::stop(Entries::iterator entry) {
  if (!entry->running) return;
  ReadWatch& watch = *entry->watch;
  watch.parked_.splice(watch.parked_.end(), watch.running_, entry);
  entry->running = false;
}

void ReadWatch::arm(base::SteadyTime at) {
  if (!timer_) return;
  armed_ = true;
  timer_->expires_at(at);
  timer_->async_wait([this](const boost::system::error_code& ec) {
    if (ec) return;
    armed_ = false;
    fire();
  });
}

void ReadWatch::fire() {
  base::SteadyTime now = std::chrono::steady_clock::now();
  // Entries stand in due order, so the first one not yet due ends the pass.
  while (!running_.empty() && running_.front().due <= now) {
    ::shutdown(running_.front().fd, SHUT_RDWR);
    stop(running_.begin());
  }
  if (!running_.empty()) arm(running_.front().due);
}

ReadClock::~ReadClock() { entry_->watch->listOf(*entry_).erase(entry_); }

}  // namespace pelmor::reverseproxy
