// Unix-domain stream sockets with the context's deadline and cancellation: the transport of the
// admin socket on both sides, over the connection and listener of base.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/connection.h"
#include "base/context.h"
#include "base/error.h"
#include "base/listener.h"
#include "base/time.h"

namespace pelmor::api {

// One connected socket. Reads and writes end at the earlier of the context's deadline and the
// connection's own deadline ("read unix PATH: i/o timeout"), and at once when the context is
// cancelled.
class UnixConn {
 public:
  UnixConn() = default;
  explicit UnixConn(base::Connection connection) : conn_(std::move(connection)) {}

  // Connects to the socket at `path`. Errors are the system's ("dial unix /x: connect:
  // connection refused") and answer IsNotExist and IsPermission.
  static base::Result<UnixConn> Dial(const base::Context& ctx, const std::string& path);

  // A deadline for every later read and write, besides the context's.
  void SetDeadline(base::SteadyTime deadline) { conn_.SetDeadline(deadline); }

  // Reads until the input holds one whole JSON value, as a streaming decoder does, and returns
  // the bytes read so far; bytes after the value may be included and are never looked at. At
  // the end of the stream it returns what it has (possibly nothing). More than `cap` bytes
  // without a whole value fail.
  base::Result<std::string> ReadJsonValue(const base::Context& ctx, std::size_t cap);

  base::Status WriteAll(const base::Context& ctx, std::string_view data) {
    return conn_.WriteAll(ctx, data);
  }

  // The peer's credentials as the kernel recorded them at connect time.
  using Peer = base::Connection::Peer;
  base::Result<Peer> PeerCredentials() const { return conn_.PeerCredentials(); }

  // Tells the peer that nothing more will be written.
  void CloseWrite() { conn_.CloseWrite(); }
  bool valid() const { return conn_.valid(); }
  void Close() { conn_.Close(); }

 private:
  base::Connection conn_;
};

// A listening socket.
class UnixListener {
 public:
  UnixListener() = default;

  // Binds and listens at `path`, which must not exist; the listener removes the file when it
  // goes.
  static base::Result<UnixListener> Listen(const std::string& path);

  // The next connection; the context's error once it ends, or the error of a closed listener.
  base::Result<UnixConn> Accept(const base::Context& ctx);
  // Wakes and fails a waiting Accept; safe from another thread.
  void Close() { listener_.Close(); }

 private:
  explicit UnixListener(base::Listener listener) : listener_(std::move(listener)) {}
  base::Listener listener_;
};

}  // namespace pelmor::api
