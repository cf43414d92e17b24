// The time a connection has for its handshake or a request's header: once it passes, the
// socket is shut down, which fails whatever reads from it. Used on the connection's own event
// loop thread only.
#pragma once

#include <sys/socket.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <memory>

#include "base/time.h"

namespace pelmor::reverseproxy {

class HeaderClock {
 public:
  HeaderClock(const boost::asio::any_io_executor& executor, int fd)
      : timer_(executor), state_(std::make_shared<State>(State{.fd = fd})) {}
  ~HeaderClock() { state_->fd = -1; }
  HeaderClock(const HeaderClock&) = delete;
  HeaderClock& operator=(const HeaderClock&) = delete;

  void Start(base::Duration after) {
    std::uint64_t generation = ++state_->generation;
    timer_.expires_after(after);
    // A wait that expired just as it was stopped (its handler already queued) finds a newer
    // generation, or no descriptor once the connection is gone, and leaves the socket alone.
    timer_.async_wait([state = state_, generation](const boost::system::error_code& ec) {
      if (!ec && state->fd >= 0 && state->generation == generation) {
        ::shutdown(state->fd, SHUT_RDWR);
      }
    });
  }

  void Stop() {
    ++state_->generation;
    timer_.cancel();
  }

 private:
  struct State {
    int fd = -1;
    std::uint64_t generation = 0;
  };
  boost::asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

}  // namespace pelmor::reverseproxy
