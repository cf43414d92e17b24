#include "shared/api/unix_socket.h"

#include "base/json.h"

namespace pelmor::api {
namespace {

// Whether `text` holds a whole first JSON value yet: decoding the first value fails with
// "unexpected EOF" or "EOF" exactly when more input could complete it.
bool Incomplete(std::string_view text) {
  base::Result<base::RawJson> v = base::DecodeFirstJson<base::RawJson>(text);
  if (v) return false;
  const std::string& m = v.error().message();
  return m == "unexpected EOF" || m == "EOF";
}

}  // namespace

base::Result<UnixConn> UnixConn::Dial(const base::Context& ctx, const std::string& path) {
  base::Result<base::Connection> conn = base::DialUnix(ctx, path);
  if (!conn) return base::Fail(conn.error());
  return UnixConn(std::move(*conn));
}

base::Result<std::string> UnixConn::ReadJsonValue(const base::Context& ctx, std::size_t cap) {
  std::string buffer;
  char chunk[4096];
  while (Incomplete(buffer)) {
    if (buffer.size() > cap) {
      return base::Fail(
          base::Errorf("read {}: more than {} bytes without a whole value", conn_.name(), cap));
    }
    base::Result<size_t> n = conn_.Read(ctx, chunk);
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    buffer.append(chunk, *n);
  }
  return buffer;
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
