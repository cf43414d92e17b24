// The time a connection has for its handshake or a request's header: once it passes, the
// socket is shut down, which fails whatever reads from it. Every clock of one event loop shares
// that loop's one timer, so that starting and stopping a clock costs no system call; all of it
// runs on the loop's own thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <list>
#include <memory>

#include "base/time.h"

namespace pelmor::reverseproxy {

class HeaderClock;

// The running clocks of one loop, all started with the same time, so due in the order started.
class HeaderWatch {
 public:
  explicit HeaderWatch(base::Duration limit) : limit_(limit) {}
  // The watch outlives its loop's connections, so it is made before the loop and takes the
  // loop's timer once the loop exists, dropping it while the loop still stands.
  void Open(boost::asio::io_context& io) {
    timer_ = std::make_unique<boost::asio::steady_timer>(io);
  }
  void Close() { timer_.reset(); }

 private:
  friend class HeaderClock;
  struct Entry {
    int fd;
    bool running = false;
    base::SteadyTime due{};
  };
  using Entries = std::list<Entry>;

  void start(Entries::iterator entry);
  void stop(Entries::iterator entry);
  Entries& listOf(Entries::iterator entry) { return entry->running ? running_ : parked_; }
  void arm(base::SteadyTime at);
  void fire();

  const base::Duration limit_;
  std::unique_ptr<boost::asio::steady_timer> timer_;
  bool armed_ = false;
  Entries running_;  // by due time
  Entries parked_;
};

class HeaderClock {
 public:
  HeaderClock(HeaderWatch& watch, int fd)
      : watch_(watch), entry_(watch.parked_.insert(watch.parked_.end(), {.fd = fd})) {}
  ~HeaderClock();
  HeaderClock(const HeaderClock&) = delete;
  HeaderClock& operator=(const HeaderClock&) = delete;

  void Start() { watch_.start(entry_); }
  void Stop() { watch_.stop(entry_); }

 private:
  HeaderWatch& watch_;
  HeaderWatch::Entries::iterator entry_;
};

}  // namespace pelmor::reverseproxy
