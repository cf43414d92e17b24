// A listening stream socket whose Accept takes a context, as Go's net.Listener.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/connection.h"
#include "base/context.h"
#include "base/error.h"

namespace pelmor::base {

class Listener {
 public:
  Listener();
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  ~Listener();

  // Binds and listens at `path`, which must not exist; the socket file goes with the listener.
  static Result<Listener> ListenUnix(std::string_view path);
  // Binds and listens at "ip:port" (port 0: any free one; Address() tells which).
  static Result<Listener> ListenTcp(std::string_view address);

  bool valid() const;
  // The bound address: the path, or "ip:port" with the port the system chose.
  const std::string& Address() const;
  // The listening descriptor, for servers that drive it themselves; -1 once closed.
  int fd() const;

  // The next connection, opened close-on-exec; the context's error once it ends, and
  // "accept NAME: use of closed network connection" once the listener is closed.
  Result<Connection> Accept(const Context& ctx);
  // Wakes and fails waiting Accepts and closes the socket. Safe from any thread.
  void Close();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace pelmor::base
