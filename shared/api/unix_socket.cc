#include "shared/api/unix_socket.h"

#include <optional>
#include <string_view>

#include "base/json_stream.h"

namespace pelmor::api {

base::Result<UnixConn> UnixConn::Dial(const base::Context& ctx, const std::string& path) {
  base::Result<base::Connection> conn = base::DialUnix(ctx, path);
  if (!conn) return base::Fail(conn.error());
  return UnixConn(std::move(*conn));
}

base::Result<std::string> UnixConn::ReadJsonValue(const base::Context& ctx, std::size_t cap) {
  std::string buffer;
  char chunk[4096];
  // Each chunk is scanned once, where the value's end is looked for; the caller decodes the
  // buffer, so a stream that ends early or holds bad JSON is the decoder's error to tell.
  base::JsonValueEnd end;
  for (;;) {
    if (buffer.size() > cap) {
      return base::Fail(
          base::Errorf("read {}: more than {} bytes without a whole value", conn_.name(), cap));
    }
    base::Result<size_t> n = conn_.Read(ctx, chunk);
    if (!n) return base::Fail(n.error());
    if (*n == 0) {
      // A cancel ends the stream too; tell it apart from the peer's close.
      if (ctx.Done()) return base::Fail(ctx.Err().error());
      return buffer;
    }
    const std::string_view more(chunk, *n);
    buffer.append(more);
    base::Result<std::optional<std::size_t>> whole = end.Feed(more);
    if (!whole || *whole) return buffer;
  }
}

base::Result<UnixListener> UnixListener::Listen(const std::string& path) {
  base::Result<base::Listener> listener = base::Listener::ListenUnix(path);
  if (!listener) return base::Fail(listener.error());
  return UnixListener(std::move(*listener));
}

base::Result<UnixConn> UnixListener::Accept(const base::Context& ctx) {
  base::Result<base::Connection> conn = listener_.Accept(ctx);
  if (!conn) return base::Fail(conn.error());
  return UnixConn(std::move(*conn));
}

}  // namespace pelmor::api
