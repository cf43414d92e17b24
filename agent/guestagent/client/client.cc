/*
 * Connects the client to the guest and keeps what the guest's hello reply says about it, which the
 * capability gates then consult.
 */
#include "agent/guestagent/client/client.h"

#include <utility>

#include "agent/guestfirmware/unix_dial.h"

namespace pelmor::guestagent {

Client::Client(std::unique_ptr<guestfirmware::Stream> stream, base::Clock& clock)
    : clock_(clock), conn_(std::move(stream), clock) {}

base::Result<std::unique_ptr<Client>> Client::Dial(const base::Context& ctx,
                                                   std::string_view socket_path,
                                                   base::Clock& clock) {
  base::Result<std::unique_ptr<guestfirmware::FdStream>> stream =
      guestfirmware::DialUnix(ctx, socket_path);
  if (!stream) return base::Fail(stream.error());
  return std::make_unique<Client>(std::move(*stream), clock);
}

base::Result<Hello> Client::Handshake(const base::Context& ctx) {
  Hello hello;
  if (base::Status status = conn_.Call(ctx, "hello", guestfirmware::kNone, hello); !status) {
    return base::Fail(base::Wrapf(status.error(), "guestagent: handshake"));
  }
  // Reached only after a successful call, so a failed handshake leaves the earlier identity and
  // capabilities in place.
  boot_id_ = hello.boot_id;
  bundle_ = hello.bundle;
  caps_.emplace(hello.capabilities.begin(), hello.capabilities.end());
  return hello;
}

// An unset caps_ differs from an empty one: before a handshake every verb passes, while a guest
// that advertised nothing is refused every verb.
bool Client::Supports(std::string_view verb) const { return !caps_ || caps_->contains(verb); }

// A push needs all three verbs, so a guest offering only some of them counts as unable.
bool Client::SupportsBinPush() const {
  return Supports("bin.stage") && Supports("bin.test") && Supports("bin.activate");
}

}  // namespace pelmor::guestagent
