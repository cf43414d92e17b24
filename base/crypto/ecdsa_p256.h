// ECDSA keys on NIST P-256: generation, certificate requests and the SEC 1 private-key form.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

struct evp_pkey_st;

namespace pelmor::crypto {

// A P-256 key pair. Copies share the same immutable key.
class EcdsaP256Key {
 public:
  static base::Result<EcdsaP256Key> Generate();
  // SEC 1 ECPrivateKey (RFC 5915) as DER, or the first "EC PRIVATE KEY" block of a PEM text;
  // a key on any other curve is refused.
  static base::Result<EcdsaP256Key> FromSec1Der(std::string_view der);
  static base::Result<EcdsaP256Key> FromSec1Pem(std::string_view pem);

  // The SEC 1 form with the curve and the public point, as Go's x509.MarshalECPrivateKey.
  base::Result<std::string> Sec1Der() const;
  // The same under "-----BEGIN EC PRIVATE KEY-----".
  base::Result<std::string> Sec1Pem() const;
  // The public key as a DER SubjectPublicKeyInfo.
  base::Result<std::string> PublicKeyDer() const;

  // A PKCS#10 request (DER) for `common_name` with `dns_names` as its subject alternative names,
  // signed with this key using ECDSA with SHA-256.
  base::Result<std::string> CreateCsr(std::string_view common_name,
                                      const std::vector<std::string>& dns_names) const;

 private:
  explicit EcdsaP256Key(std::shared_ptr<evp_pkey_st> key) : key_(std::move(key)) {}
  static base::Result<EcdsaP256Key> Adopt(evp_pkey_st* key);
  std::shared_ptr<evp_pkey_st> key_;
};

}  // namespace pelmor::crypto
