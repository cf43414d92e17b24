// The release keyring: the Ed25519 keys trusted to sign releases and the app catalog.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "base/crypto/ed25519.h"
#include "base/error.h"

namespace pelmor::selfupdate {

inline constexpr base::Sentinel kErrNoKeys{
    "selfupdate: empty release keyring \xe2\x80\x94 every artifact refused"};
inline constexpr base::Sentinel kErrUnsigned{"selfupdate: unsigned artifact refused"};
inline constexpr base::Sentinel kErrBadSignature{
    "selfupdate: signature does not verify against any release key"};

// Read-only once built; share it freely between threads.
class Keyring {
 public:
  size_t Len() const { return keys_.size(); }

  // Success when `signature` (the raw 64 bytes of a detached signature) is a pure Ed25519
  // signature of `message` by any key; otherwise kErrNoKeys, kErrUnsigned or kErrBadSignature,
  // unwrapped.
  base::Status Verify(std::string_view message, std::string_view signature) const;

 private:
  friend base::Result<Keyring> NewKeyring(const std::vector<std::string_view>& texts);
  std::vector<crypto::Ed25519PublicKey> keys_;
};

// Every "PUBLIC KEY" block of every text, in order. A block of another type, or a key that is not
// Ed25519, fails the whole call; texts without blocks give an empty keyring.
base::Result<Keyring> NewKeyring(const std::vector<std::string_view>& texts);

}  // namespace pelmor::selfupdate
