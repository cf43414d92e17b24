#include "base/listener.h"

#include "base/listener_state.h"

namespace pelmor::base {
namespace {

const std::string kNoAddress;

}  // namespace

Listener::Listener() = default;
Listener::Listener(Listener&& other) noexcept = default;
Listener& Listener::operator=(Listener&& other) noexcept = default;
Listener::~Listener() = default;

bool Listener::valid() const { return state_ && state_->pollable.fd() >= 0; }
const std::string& Listener::Address() const { return state_ ? state_->address : kNoAddress; }
int Listener::fd() const { return state_ ? state_->pollable.fd() : -1; }

void Listener::Close() {
  if (state_) state_->pollable.Close();
}

}  // namespace pelmor::base
