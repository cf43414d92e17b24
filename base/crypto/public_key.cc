#include "base/crypto/public_key.h"

#include <openssl/obj_mac.h>

#include "base/crypto/openssl_util.h"

namespace pelmor::crypto {
namespace {

bool IsNistCurve(const EVP_PKEY* key) {
  std::string name = internal::CurveName(key);
  return name == SN_secp224r1 || name == SN_X9_62_prime256v1 || name == SN_secp384r1 ||
         name == SN_secp521r1;
}

}  // namespace

base::Result<PublicKeyKind> ParsePublicKeyKind(std::string_view der) {
  const unsigned char* p = internal::Uchars(der);
  internal::PkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!key) return base::Fail(internal::OpenSslError("x509: malformed public key"));
  if (p != internal::Uchars(der) + der.size()) {
    return base::Fail(base::Error("x509: trailing data after ASN.1 of public-key"));
  }
  switch (EVP_PKEY_get_base_id(key.get())) {
    case EVP_PKEY_RSA:
      return PublicKeyKind::kRsa;
    case EVP_PKEY_DSA:
      return PublicKeyKind::kDsa;
    case EVP_PKEY_EC:
      if (!IsNistCurve(key.get()))
        return base::Fail(base::Error("x509: unsupported elliptic curve"));
      return PublicKeyKind::kEcdsa;
    case EVP_PKEY_ED25519:
      return PublicKeyKind::kEd25519;
    case EVP_PKEY_X25519:
      return PublicKeyKind::kX25519;
    default:
      return base::Fail(base::Error("x509: unknown public key algorithm"));
  }
}

}  // namespace pelmor::crypto
