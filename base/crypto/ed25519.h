// Ed25519 keys and signatures (RFC 8032, pure Ed25519), with the encodings Go's crypto uses.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pelmor::crypto {

inline constexpr size_t kEd25519PublicKeySize = 32;
inline constexpr size_t kEd25519SeedSize = 32;
inline constexpr size_t kEd25519PrivateKeySize = 64;  // Go's form: seed || public key
inline constexpr size_t kEd25519SignatureSize = 64;

class Ed25519PublicKey {
 public:
  static base::Result<Ed25519PublicKey> FromRaw(std::string_view raw);
  // A DER SubjectPublicKeyInfo (RFC 8410); any other algorithm is refused.
  static base::Result<Ed25519PublicKey> FromDer(std::string_view der);
  // The first "PUBLIC KEY" block of a PEM text.
  static base::Result<Ed25519PublicKey> FromPem(std::string_view pem);

  const std::string& Raw() const { return raw_; }
  std::string Der() const;
  std::string Pem() const;

  // True exactly when `signature` is a valid signature of `message` by this key.
  bool Verify(std::string_view message, std::string_view signature) const;

  friend bool operator==(const Ed25519PublicKey&, const Ed25519PublicKey&) = default;

 private:
  friend class Ed25519PrivateKey;
  explicit Ed25519PublicKey(std::string raw) : raw_(std::move(raw)) {}
  std::string raw_;
};

class Ed25519PrivateKey {
 public:
  // A fresh key from the system's random source.
  static base::Result<Ed25519PrivateKey> Generate();
  static base::Result<Ed25519PrivateKey> FromSeed(std::string_view seed);
  // Go's 64-byte ed25519.PrivateKey; the public half must belong to the seed.
  static base::Result<Ed25519PrivateKey> FromGoPrivateKey(std::string_view seed_and_public);
  // PKCS#8 PrivateKeyInfo (RFC 8410), as DER or as the first "PRIVATE KEY" block of a PEM text.
  static base::Result<Ed25519PrivateKey> FromDer(std::string_view der);
  static base::Result<Ed25519PrivateKey> FromPem(std::string_view pem);

  const std::string& Seed() const { return seed_; }
  std::string GoPrivateKey() const { return seed_ + public_key_.Raw(); }
  const Ed25519PublicKey& PublicKey() const { return public_key_; }
  std::string Der() const;
  std::string Pem() const;

  // The 64-byte signature of `message`.
  std::string Sign(std::string_view message) const;

 private:
  Ed25519PrivateKey(std::string seed, Ed25519PublicKey public_key)
      : seed_(std::move(seed)), public_key_(std::move(public_key)) {}
  std::string seed_;
  Ed25519PublicKey public_key_;
};

}  // namespace pelmor::crypto
