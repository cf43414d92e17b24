/*
 * Accepts connections on a non-blocking socket by trying first and waiting for readiness only when
 * nothing is queued. The socket lives in a State behind a pointer; a default-built or moved-from
 * listener has none, so each method checks for it before use.
 */
#include "base/listener.h"

#include <cerrno>

#include "base/listener_state.h"

namespace pelmor::base {
namespace {

const std::string kNoAddress;

}  // namespace

// Defaulted here, where State is a complete type, because unique_ptr needs that to delete it.
Listener::Listener() = default;
Listener::Listener(Listener&& other) noexcept = default;
Listener& Listener::operator=(Listener&& other) noexcept = default;
Listener::~Listener() = default;

bool Listener::valid() const { return state_ && state_->pollable.fd() >= 0; }
const std::string& Listener::Address() const { return state_ ? state_->address : kNoAddress; }
int Listener::fd() const { return state_ ? state_->pollable.fd() : -1; }

Result<Connection> Listener::Accept(const Context& ctx) {
  if (!state_) return Fail(Error(kErrClosed));
  internal::PollableFd& p = state_->pollable;
  internal::Operation op(p, "accept");
  if (!op.status()) return Fail(op.status().error());
  for (;;) {
    // Checked on every pass, so retries cannot outlast an ended context.
    if (Status err = ctx.Err(); !err) return Fail(err.error());
    internal::Accepted accepted = internal::AcceptOnce(p.fd());
    if (accepted.error == 0) {
      std::string name =
          accepted.peer.ss_family == AF_UNIX
              ? "unix " + state_->address
              : "tcp " + internal::FormatTcp(reinterpret_cast<const sockaddr*>(&accepted.peer));
      return Connection(UniqueFd(accepted.fd), std::move(name));
    }
    // A connection that went away before it was taken, or a signal: take the next one.
    if (accepted.error == EINTR || accepted.error == ECONNABORTED) continue;
    if (accepted.error != EAGAIN) {
      return Fail(internal::SystemError(accepted.error, "accept", p.name()));
    }
    // Readiness is only a hint: another Accept may take the connection first, so the loop tries
    // again.
    if (Status ready = p.WaitReady(ctx, internal::kReadable, SteadyTime::max(), "accept"); !ready) {
      return Fail(ready.error());
    }
  }
}

// The State stays, so Address() still answers and a Unix socket's file remains until the listener
// is destroyed.
void Listener::Close() {
  if (state_) state_->pollable.Close();
}

}  // namespace pelmor::base
