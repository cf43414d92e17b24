// The time a connection has for a read: its handshake, a request's header, the wait for its next
// request, each pause in a request's body. Once it passes, the socket is shut down, which fails
// whatever reads from it. Every clock of one event loop that runs against one limit shares that
// limit's one timer, so that starting and stopping a clock costs no system call; all of it runs
// on the loop's own thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <list>
#include <memory>

#include "base/time.h"

namespace pelmor::reverseproxy {

class ReadClock;

// The clocks of one loop running against one limit, all started with the same time, so due in
// the order started; and those resting after it last ran.
class ReadWatch {
 public:
  explicit ReadWatch(base::Duration limit) : limit_(limit) {}
  // The watch outlives its loop's connections, so it is made before the loop and takes the
  // loop's timer once the loop exists, dropping it while the loop still stands.
  void Open(boost::asio::io_context& io) {
    timer_ = std::make_unique<boost::asio::steady_timer>(io);
  }
  void Close() { timer_.reset(); }

 private:
  friend class ReadClock;
  struct Entry {
    int fd;
    ReadWatch* watch;  // whose list holds the entry
    bool running = false;
    base::SteadyTime due{};
  };
  using Entries = std::list<Entry>;

  static void start(Entries::iterator entry, ReadWatch& to);
  static void stop(Entries::iterator entry);
  Entries& listOf(const Entry& entry) { return entry.running ? running_ : parked_; }
  void arm(base::SteadyTime at);
  void fire();

  const base::Duration limit_;
  std::unique_ptr<boost::asio::steady_timer> timer_;
  bool armed_ = false;
  Entries running_;  // by due time
  Entries parked_;
};

// One connection's clock: at most one of its loop's watches runs it at a time.
class ReadClock {
 public:
  ReadClock(ReadWatch& home, int fd)
      : entry_(home.parked_.insert(home.parked_.end(), {.fd = fd, .watch = &home})) {}
  ~ReadClock();
  ReadClock(const ReadClock&) = delete;
  ReadClock& operator=(const ReadClock&) = delete;

  // Runs against `watch`'s limit from now, whatever ran before.
  void Start(ReadWatch& watch) { ReadWatch::start(entry_, watch); }
  void Stop() { ReadWatch::stop(entry_); }

 private:
  ReadWatch::Entries::iterator entry_;
};

}  // namespace pelmor::reverseproxy
