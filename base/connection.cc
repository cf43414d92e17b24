#include "base/connection.h"

#include "base/connection_state.h"

namespace pelmor::base {
namespace {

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

void Connection::Close() {
  if (state_) state_->pollable.Close();
}

}  // namespace pelmor::base
