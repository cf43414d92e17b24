// Unix-domain stream sockets with the context's deadline and cancellation: the transport of the
// admin socket on both sides.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace pelmor::api {

// One connected socket. Reads and writes end at the earlier of the context's deadline and the
// connection's own deadline, and at once when the context is cancelled.
class UnixConn {
 public:
  UnixConn() = default;
  // Takes ownership of `fd`; `path` goes into error texts.
  UnixConn(int fd, std::string path);
  UnixConn(UnixConn&& other) noexcept;
  UnixConn& operator=(UnixConn&& other) noexcept;
  ~UnixConn();

  // Connects to the socket at `path`. Errors are the system's ("dial unix /x: connection
  // refused") and answer IsNotExist and IsPermission.
  static base::Result<UnixConn> Dial(const base::Context& ctx, const std::string& path);

  // A deadline for every later read and write, besides the context's.
  void SetDeadline(base::SteadyTime deadline) { deadline_ = deadline; }

  // Reads until the input holds one whole JSON value, as a streaming decoder does, and returns
  // the bytes read so far; bytes after the value may be included and are never looked at. At
  // the end of the stream it returns what it has (possibly nothing). More than `cap` bytes
  // without a whole value fail.
  base::Result<std::string> ReadJsonValue(const base::Context& ctx, std::size_t cap);

  base::Status WriteAll(const base::Context& ctx, std::string_view data);

  // The peer's credentials as the kernel recorded them at connect time.
  struct Peer {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
  };
  base::Result<Peer> PeerCredentials() const;

  // Tells the peer that nothing more will be written.
  void CloseWrite();
  bool valid() const { return fd_ >= 0; }
  void Close();

 private:
  // Waits until `fd_` is ready for `events`; the error says why not.
  base::Status WaitReady(const base::Context& ctx, short events, std::string_view op);

  int fd_ = -1;
  std::string path_;
  base::SteadyTime deadline_ = base::SteadyTime::max();
};

// A listening socket.
class UnixListener {
 public:
  UnixListener() = default;
  UnixListener(UnixListener&& other) noexcept;
  UnixListener& operator=(UnixListener&& other) noexcept;
  ~UnixListener();

  // Binds and listens at `path`, which must not exist; the listener removes the file when it
  // goes.
  static base::Result<UnixListener> Listen(const std::string& path);

  // The next connection; the context's error once it ends, or the error of a closed listener.
  base::Result<UnixConn> Accept(const base::Context& ctx);
  // Wakes and fails a waiting Accept; safe from another thread.
  void Close();

 private:
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  std::string path_;
};

}  // namespace pelmor::api
