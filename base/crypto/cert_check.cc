#include "base/crypto/cert_check.h"

#include <openssl/x509.h>

#include <vector>

#include "base/crypto/ecdsa_p256.h"
#include "base/crypto/openssl_util.h"
#include "base/crypto/x509.h"
#include "base/rfc3339.h"

namespace pelmor::crypto {
namespace {

// The certificate's SubjectPublicKeyInfo as DER, for comparison with the key's.
base::Result<std::string> publicKeyDer(const Certificate& cert) {
  std::string der = cert.Der();
  const unsigned char* p = internal::Uchars(der);
  internal::X509Ptr x509(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!x509) return base::Fail(internal::OpenSslError("x509: malformed certificate"));
  const EVP_PKEY* key = X509_get0_pubkey(x509.get());
  if (key == nullptr) return base::Fail(internal::OpenSslError("x509: unreadable public key"));
  return internal::ToDer<EVP_PKEY>(key, i2d_PUBKEY, "x509: encode public key");
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

}  // namespace

base::Status CheckCertificate(std::string_view cert_pem, std::string_view key_pem,
                              std::string_view name, base::Time now) {
  auto certs = Certificate::ParsePem(cert_pem);
  if (!certs) return base::Fail(certs.error());
  const Certificate& leaf = certs->front();
  auto key = EcdsaP256Key::FromSec1Pem(key_pem);
  if (!key) return base::Fail(key.error());

  auto held = key->PublicKeyDer();
  if (!held) return base::Fail(held.error());
  auto carried = publicKeyDer(leaf);
  if (!carried) return base::Fail(carried.error());
  if (*held != *carried) return base::Fail(base::Error(kErrCertKeyMismatch));

  if (!leaf.MatchesHost(name)) {
    std::vector<std::string> names = leaf.DnsNames();
    std::string text =
        names.empty()
            ? fmt::format("x509: certificate names no DNS name, not {}", name)
            : fmt::format("x509: certificate is valid for {}, not {}", joined(names), name);
    return base::Fail(base::Error::Wrapping(std::move(text), {kErrCertName}));
  }

  if (now < leaf.NotBefore()) {
    return base::Fail(base::Error::Wrapping(
        fmt::format("x509: certificate is not yet valid: current time {} is before {}",
                    base::FormatRFC3339(now), base::FormatRFC3339(leaf.NotBefore())),
        {kErrCertNotYetValid}));
  }
  if (now > leaf.NotAfter()) {
    return base::Fail(base::Error::Wrapping(
        fmt::format("x509: certificate has expired: current time {} is after {}",
                    base::FormatRFC3339(now), base::FormatRFC3339(leaf.NotAfter())),
        {kErrCertExpired}));
  }
  return {};
}

}  // namespace pelmor::crypto
