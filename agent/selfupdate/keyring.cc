/*
 * Builds a set of Ed25519 public keys from PEM texts and checks detached signatures against it.
 * Building is all or nothing: the first unusable block returns an error, and the keys gathered so
 * far are dropped. Verification reads just the stored keys and stops at the first one that
 * matches.
 */
#include "agent/selfupdate/keyring.h"

#include "base/crypto/pem.h"
#include "base/crypto/public_key.h"
#include "base/quote.h"

namespace pelmor::selfupdate {
namespace {

// The Go type names that the keyring's messages have always printed for a parsed key.
std::string_view GoTypeName(crypto::PublicKeyKind kind) {
  switch (kind) {
    case crypto::PublicKeyKind::kRsa:
      return "*rsa.PublicKey";
    case crypto::PublicKeyKind::kDsa:
      return "*dsa.PublicKey";
    case crypto::PublicKeyKind::kEcdsa:
      return "*ecdsa.PublicKey";
    case crypto::PublicKeyKind::kX25519:
      return "*ecdh.PublicKey";
    case crypto::PublicKeyKind::kEd25519:
      return "ed25519.PublicKey";
  }
  return "unknown";
}

}  // namespace

base::Result<Keyring> NewKeyring(const std::vector<std::string_view>& texts) {
  Keyring keyring;
  for (std::string_view text : texts) {
    for (const crypto::PemBlock& block : crypto::DecodePem(text)) {
      if (block.type != "PUBLIC KEY") {
        return base::Fail(
            base::Errorf("selfupdate: keyring: unexpected PEM block {} (want PUBLIC KEY)",
                         base::Quote(block.type)));
      }
      // The kind is read before the key, so that a well-formed key of another algorithm is
      // reported by its type name instead of as a parse failure.
      auto kind = crypto::ParsePublicKeyKind(block.bytes);
      if (!kind)
        return base::Fail(base::Wrapf(kind.error(), "selfupdate: keyring: parse public key"));
      if (*kind != crypto::PublicKeyKind::kEd25519) {
        return base::Fail(
            base::Errorf("selfupdate: keyring: {} is not an Ed25519 key", GoTypeName(*kind)));
      }
      auto key = crypto::Ed25519PublicKey::FromDer(block.bytes);
      if (!key)
        return base::Fail(base::Wrapf(key.error(), "selfupdate: keyring: parse public key"));
      keyring.keys_.push_back(std::move(*key));
    }
  }
  return keyring;
}

base::Status Keyring::Verify(std::string_view message, std::string_view signature) const {
  // The order of the checks picks the error: with no keys, even an empty signature reports
  // kErrNoKeys.
  if (keys_.empty()) return base::Fail(kErrNoKeys);
  if (signature.empty()) return base::Fail(kErrUnsigned);
  if (signature.size() != crypto::kEd25519SignatureSize) return base::Fail(kErrBadSignature);
  // One match is enough, which lets an old and a new signing key be accepted side by side.
  for (const crypto::Ed25519PublicKey& key : keys_) {
    if (key.Verify(message, signature)) return {};
  }
  return base::Fail(kErrBadSignature);
}

}  // namespace pelmor::selfupdate
