// One connected stream socket (or a character device that behaves as one) with the caller's
// context and the connection's own deadlines on every read and write, as Go's net.Conn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "base/unique_fd.h"

namespace pelmor::base {

// An operation on a connection or listener that was closed, before or during the call.
inline constexpr Sentinel kErrClosed{"use of closed network connection"};
// A connection's own deadline passed (Go's os.ErrDeadlineExceeded); the error also answers
// kErrDeadlineExceeded.
inline constexpr Sentinel kErrTimeout{"i/o timeout"};

namespace internal {
class PollableFd;
}

// Thread-safe: one reader and any number of writers may block at once, and Close from another
// thread wakes them all. A read or write ends with the context's error when the context ends
// (cancellation wakes it at once), with "OP NAME: i/o timeout" when the connection's deadline
// passes, and with "OP NAME: use of closed network connection" after Close.
class Connection {
 public:
  Connection();
  // Takes `fd` and makes it non-blocking. `name` follows the operation in error texts: "unix
  // /run/x.sock", "tcp 127.0.0.1:80" or a device's path.
  Connection(UniqueFd fd, std::string name);
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  ~Connection();

  bool valid() const;
  // The descriptor, for socket options; -1 once closed.
  int fd() const;
  const std::string& name() const;

  // Deadlines for every later read and write, besides the context's. SteadyTime::max() clears.
  void SetDeadline(SteadyTime deadline);
  void SetReadDeadline(SteadyTime deadline);
  void SetWriteDeadline(SteadyTime deadline);

  // Up to buffer.size() bytes; 0 at the end of the stream.
  Result<size_t> Read(const Context& ctx, std::span<char> buffer);
  // As Read, but waits for the descriptor to become readable before the first try: for a reader
  // whose last read took everything there was, where a try would only fail and wait anyway.
  Result<size_t> ReadWhenReady(const Context& ctx, std::span<char> buffer);
  // All of `data`, or the failure; `written` (when given) counts the bytes that went out, so
  // that a caller can tell an untouched stream from one cut inside a message.
  Status WriteAll(const Context& ctx, std::string_view data, size_t* written = nullptr);

  // The peer's credentials as the kernel recorded them at connect time (Unix sockets).
  struct Peer {
    int32_t pid = 0;  // pid_t, uid_t and gid_t on Linux
    uint32_t uid = 0;
    uint32_t gid = 0;
  };
  Result<Peer> PeerCredentials() const;

  // Tells the peer that nothing more will be written.
  void CloseWrite();
  // Wakes and fails every read and write in progress, waits for them to return and closes the
  // descriptor; later calls fail with kErrClosed. Safe from any thread and more than once.
  void Close();

 private:
  struct State;
  Result<size_t> read(const Context& ctx, std::span<char> buffer, bool wait_first);
  std::unique_ptr<State> state_;
};

// Connects to the Unix socket at `path` within the context and the dial's own `deadline` (whose
// passing reads "dial unix PATH: i/o timeout", as Go's dialer with a time-out). Fails as Go's
// dialer does: "dial unix PATH: connect: no such file or directory" (answers IsNotExist and
// IsPermission).
Result<Connection> DialUnix(const Context& ctx, std::string_view path,
                            SteadyTime deadline = SteadyTime::max());

// Connects to "host:port" or "[host]:port" as DialUnix does, from `local_address` (an IP
// address, or empty for the system's choice). Fails as "dial tcp ADDRESS: ...".
Result<Connection> DialTcp(const Context& ctx, std::string_view address,
                           std::string_view local_address = {},
                           SteadyTime deadline = SteadyTime::max());

}  // namespace pelmor::base
