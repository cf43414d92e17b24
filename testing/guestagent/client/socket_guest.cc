/*
 * Accepts connections on a Unix socket and answers their requests from a replaceable script. One
 * task accepts and starts a serving task per connection, so several connections can be served at
 * once. They share the script, the record of requests, the stream list and the count of host
 * hang-ups, all guarded by mu_.
 */
#include "testing/guestagent/client/socket_guest.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <utility>

#include "agent/guestfirmware/fd_stream.h"
#include "agent/guestfirmware/frame.h"
#include "agent/guestfirmware/protocol.h"

namespace pelmor::testing {

SocketGuest::SocketGuest(const std::string& path)
    : script_([](const SeenRequest& request) {
        return request.verb == "hello" ? GuestAnswer::Ok(std::string(kTestHello))
                                       : GuestAnswer::Ok();
      }) {
  base::Result<base::Listener> listener = base::Listener::ListenUnix(path);
  EXPECT_TRUE(listener.has_value()) << listener.error().message();
  if (!listener) return;
  listener_ = std::move(*listener);
  tasks_.Go([this] { Accept(); });
}

SocketGuest::~SocketGuest() {
  // Ends pending delays first, then the accept loop and the blocked reads. The lock is gone before
  // tasks_ joins, since serving tasks may still need it.
  stop_.second();
  listener_.Close();
  std::lock_guard lock(mu_);
  for (const auto& stream : streams_) stream->Close();
}

void SocketGuest::Answer(Script script) {
  std::lock_guard lock(mu_);
  script_ = std::move(script);
}

std::vector<SeenRequest> SocketGuest::Seen() {
  std::lock_guard lock(mu_);
  return seen_;
}

std::vector<std::string> SocketGuest::Verbs() {
  std::vector<std::string> verbs;
  for (const SeenRequest& request : Seen()) verbs.push_back(request.verb);
  return verbs;
}

int SocketGuest::Connections() {
  std::lock_guard lock(mu_);
  // Streams stay in the list after they close, so ended connections count too.
  return static_cast<int>(streams_.size());
}

bool SocketGuest::WaitHostClosed(int n, base::Duration timeout) {
  std::unique_lock lock(mu_);
  // The count runs from the start, so connections that ended before this call are included.
  return closed_changed_.wait_for(lock, timeout, [&] { return host_closed_ >= n; });
}

// Runs at most once per connection, as Serve returns after it.
void SocketGuest::HostClosed() {
  std::lock_guard lock(mu_);
  ++host_closed_;
  closed_changed_.notify_all();
}

void SocketGuest::Accept() {
  for (;;) {
    base::Result<base::Connection> conn = listener_.Accept(base::Context::Background());
    if (!conn) return;
    auto stream = std::make_shared<guestfirmware::FdStream>(std::move(*conn));
    {
      std::lock_guard lock(mu_);
      streams_.push_back(stream);
    }
    tasks_.Go([this, stream] { Serve(stream); });
  }
}

void SocketGuest::Serve(const std::shared_ptr<guestfirmware::Stream>& stream) {
  const base::Context ctx = base::Context::Background();
  for (;;) {
    base::Result<std::string> body = guestfirmware::ReadFrame(ctx, *stream);
    if (!body) {
      // The end of the stream at a frame boundary is the host hanging up; so is a reset, which
      // the kernel sends instead when the host closes with our last answer still unread.
      if (body.error().Is(guestfirmware::kErrEOF) || body.error().Errno() == ECONNRESET) {
        HostClosed();
      }
      return;
    }
    base::Result<guestfirmware::Request> request = base::DecodeJson<guestfirmware::Request>(*body);
    if (!request) return;
    // A cancel is neither recorded nor answered.
    if (request->verb == guestfirmware::kCancelVerb) continue;
    GuestAnswer answer;
    {
      std::lock_guard lock(mu_);
      seen_.push_back({request->verb, request->payload.text});
      // The script gets a reference into seen_, which holds because the lock keeps other tasks
      // from growing the vector.
      answer = script_(seen_.back());
    }
    // Waited out without the lock, so only this connection is held up.
    if (answer.delay > base::Duration::zero() && !stop_.first.WaitFor(answer.delay)) return;
    // The connection stays open, and its next request is still served.
    if (answer.kind == GuestAnswer::Kind::kSilent) continue;
    if (answer.kind == GuestAnswer::Kind::kHangUp) {
      // A hang-up from this side does not add to host_closed_.
      stream->Close();
      return;
    }
    guestfirmware::Response response{request->id, answer.error, base::RawJson{answer.payload}};
    if (!guestfirmware::WriteFrame(ctx, *stream, base::EncodeJson(response).value())) {
      HostClosed();  // the host is gone before our answer
      return;
    }
  }
}

}  // namespace pelmor::testing
