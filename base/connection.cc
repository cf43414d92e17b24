/*
 * Reads and writes a descriptor that may not be ready, under a context and a deadline for each
 * direction. read() and WriteAll first open an Operation on the pollable and stop if its status is
 * an error; then they loop, checking the context, making one attempt, and on EAGAIN waiting for
 * readiness before the next. The state can be absent: queries then give neutral values, the
 * deadline setters and Close do nothing, and reads and writes fail with kErrClosed.
 */
#include "base/connection.h"

#include <cerrno>

#include "base/connection_state.h"

namespace pelmor::base {
namespace {

// name() returns a reference, so a connection without state needs a string that outlives the call.
const std::string kNoName;

}  // namespace

Connection::Connection() = default;
Connection::Connection(UniqueFd fd, std::string name)
    : state_(std::make_unique<State>(std::move(fd), std::move(name))) {}
Connection::Connection(Connection&& other) noexcept = default;
Connection& Connection::operator=(Connection&& other) noexcept = default;
Connection::~Connection() = default;

bool Connection::valid() const { return state_ && state_->pollable.fd() >= 0; }
int Connection::fd() const { return state_ ? state_->pollable.fd() : -1; }
const std::string& Connection::name() const { return state_ ? state_->pollable.name() : kNoName; }

void Connection::SetDeadline(SteadyTime deadline) {
  SetReadDeadline(deadline);
  SetWriteDeadline(deadline);
}
void Connection::SetReadDeadline(SteadyTime deadline) {
  if (!state_) return;
  std::lock_guard lock(state_->deadline_mu);
  state_->read_deadline = deadline;
}
void Connection::SetWriteDeadline(SteadyTime deadline) {
  if (!state_) return;
  std::lock_guard lock(state_->deadline_mu);
  state_->write_deadline = deadline;
}

Result<size_t> Connection::Read(const Context& ctx, std::span<char> buffer) {
  return read(ctx, buffer, false);
}

Result<size_t> Connection::ReadWhenReady(const Context& ctx, std::span<char> buffer) {
  return read(ctx, buffer, true);
}

Result<size_t> Connection::read(const Context& ctx, std::span<char> buffer, bool wait_first) {
  if (!state_) return Fail(Error(kErrClosed));
  internal::PollableFd& p = state_->pollable;
  internal::Operation op(p, "read");
  if (!op.status()) return Fail(op.status().error());
  bool wait = wait_first;
  for (;;) {
    if (Status err = ctx.Err(); !err) return Fail(err.error());
    if (wait) {
      // The deadline is fetched anew for each wait, so a change made between waits counts from the
      // next one.
      if (Status ready = p.WaitReady(ctx, internal::kReadable, state_->ReadDeadline(), "read");
          !ready) {
        return Fail(ready.error());
      }
    }
    internal::Attempt read = internal::ReadOnce(p.fd(), buffer);
    if (read.error == 0) return read.bytes;
    // EAGAIN waits before the next attempt; EINTR clears wait and retries at once, even after a
    // round that had waited.
    wait = read.error == EAGAIN;
    if (!wait && read.error != EINTR) {
      return Fail(internal::SystemError(read.error, "read", p.name()));
    }
  }
}

Status Connection::WriteAll(const Context& ctx, std::string_view data, size_t* written) {
  // Cleared before the first return, so the count holds on failure too: if 4 of 10 bytes went out
  // before the context ended, it is 4.
  if (written) *written = 0;
  if (!state_) return Fail(Error(kErrClosed));
  internal::PollableFd& p = state_->pollable;
  internal::Operation op(p, "write");
  if (!op.status()) return op.status();
  while (!data.empty()) {
    if (Status err = ctx.Err(); !err) return err;
    internal::Attempt wrote = internal::WriteOnce(p.fd(), state_->socket, data);
    if (wrote.error == 0) {
      data.remove_prefix(wrote.bytes);
      if (written) *written += wrote.bytes;
      continue;
    }
    if (wrote.error == EINTR) continue;
    if (wrote.error != EAGAIN) return Fail(internal::SystemError(wrote.error, "write", p.name()));
    if (Status ready = p.WaitReady(ctx, internal::kWritable, state_->WriteDeadline(), "write");
        !ready) {
      return ready;
    }
  }
  return {};
}

void Connection::Close() {
  if (state_) state_->pollable.Close();
}

}  // namespace pelmor::base
