#include "base/crypto/ecdsa_p256.h"

#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/x509v3.h>

#include "base/crypto/openssl_util.h"
#include "base/crypto/pem.h"

namespace pelmor::crypto {
namespace {

using internal::OpenSslError;

constexpr std::string_view kSec1PemType = "EC PRIVATE KEY";

using EncoderCtxPtr =
    std::unique_ptr<OSSL_ENCODER_CTX, internal::Deleter<OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free>>;
using DecoderCtxPtr =
    std::unique_ptr<OSSL_DECODER_CTX, internal::Deleter<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free>>;
using GeneralNamesPtr =
    std::unique_ptr<GENERAL_NAMES, internal::Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;

void FreeExtensions(STACK_OF(X509_EXTENSION) * extensions) {
  sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
}
using ExtensionsPtr = std::unique_ptr<STACK_OF(X509_EXTENSION),
                                      internal::Deleter<STACK_OF(X509_EXTENSION), FreeExtensions>>;

// OpenSSL 3's default private-key encoder writes PKCS#8; the "type-specific" structure of the
// EC encoder is SEC 1's ECPrivateKey.
base::Result<std::string> EncodeSec1Der(EVP_PKEY* key) {
  EncoderCtxPtr ctx(
      OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "DER", "type-specific", nullptr));
  if (!ctx || OSSL_ENCODER_CTX_get_num_encoders(ctx.get()) == 0) {
    return base::Fail(OpenSslError("ecdsa: no SEC 1 encoder"));
  }
  unsigned char* data = nullptr;
  size_t length = 0;
  if (OSSL_ENCODER_to_data(ctx.get(), &data, &length) != 1) {
    return base::Fail(OpenSslError("ecdsa: encode private key"));
  }
  std::string der(reinterpret_cast<const char*>(data), length);
  OPENSSL_free(data);
  return der;
}

bool IsP256(const EVP_PKEY* key) { return internal::CurveName(key) == SN_X9_62_prime256v1; }

base::Status AddSubjectAltNames(X509_REQ* request, const std::vector<std::string>& dns_names) {
  GeneralNamesPtr names(GENERAL_NAMES_new());
  if (!names) return base::Fail(OpenSslError("ecdsa: csr names"));
  for (const std::string& dns : dns_names) {
    GENERAL_NAME* name = GENERAL_NAME_new();
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    if (name == nullptr || text == nullptr ||
        ASN1_STRING_set(text, dns.data(), static_cast<int>(dns.size())) != 1) {
      GENERAL_NAME_free(name);
      ASN1_IA5STRING_free(text);
      return base::Fail(OpenSslError("ecdsa: csr dns name"));
    }
    GENERAL_NAME_set0_value(name, GEN_DNS, text);
    if (sk_GENERAL_NAME_push(names.get(), name) == 0) {
      GENERAL_NAME_free(name);
      return base::Fail(OpenSslError("ecdsa: csr dns name"));
    }
  }
  STACK_OF(X509_EXTENSION)* raw_extensions = nullptr;
  int added =
      X509V3_add1_i2d(&raw_extensions, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT);
  ExtensionsPtr extensions(raw_extensions);
  if (added != 1 || X509_REQ_add_extensions(request, extensions.get()) != 1) {
    return base::Fail(OpenSslError("ecdsa: csr extension"));
  }
  return {};
}

}  // namespace

base::Result<EcdsaP256Key> EcdsaP256Key::Adopt(EVP_PKEY* key) {
  std::shared_ptr<EVP_PKEY> owned(key, EVP_PKEY_free);
  if (!IsP256(key)) return base::Fail(base::Error("ecdsa: not a P-256 key"));
  return EcdsaP256Key(std::move(owned));
}

base::Result<EcdsaP256Key> EcdsaP256Key::Generate() {
  EVP_PKEY* key = EVP_EC_gen(SN_X9_62_prime256v1);
  if (key == nullptr) return base::Fail(OpenSslError("ecdsa: generate key"));
  return Adopt(key);
}

base::Result<EcdsaP256Key> EcdsaP256Key::FromSec1Der(std::string_view der) {
  EVP_PKEY* key = nullptr;
  DecoderCtxPtr ctx(OSSL_DECODER_CTX_new_for_pkey(&key, "DER", "type-specific", "EC",
                                                  EVP_PKEY_KEYPAIR, nullptr, nullptr));
  const unsigned char* data = internal::Uchars(der);
  size_t length = der.size();
  if (!ctx || OSSL_DECODER_from_data(ctx.get(), &data, &length) != 1 || key == nullptr) {
    EVP_PKEY_free(key);
    return base::Fail(OpenSslError("ecdsa: parse EC private key"));
  }
  // The decoder tries several decoders and may leave the failures of the ones that did not fit.
  internal::ClearOpenSslErrors();
  if (length != 0) {
    EVP_PKEY_free(key);
    return base::Fail(base::Error("ecdsa: trailing data after EC private key"));
  }
  return Adopt(key);
}

base::Result<EcdsaP256Key> EcdsaP256Key::FromSec1Pem(std::string_view pem) {
  for (const PemBlock& block : DecodePem(pem)) {
    if (block.type == kSec1PemType) return FromSec1Der(block.bytes);
  }
  return base::Fail(base::Error("ecdsa: no EC PRIVATE KEY block in PEM text"));
}

base::Result<std::string> EcdsaP256Key::Sec1Der() const { return EncodeSec1Der(key_.get()); }

base::Result<std::string> EcdsaP256Key::Sec1Pem() const {
  auto der = Sec1Der();
  if (!der) return base::Fail(der.error());
  return EncodePem(kSec1PemType, *der);
}

base::Result<std::string> EcdsaP256Key::PublicKeyDer() const {
  return internal::ToDer<EVP_PKEY>(key_.get(), i2d_PUBKEY, "ecdsa: encode public key");
}

base::Result<std::string> EcdsaP256Key::CreateCsr(std::string_view common_name,
                                                  const std::vector<std::string>& dns_names) const {
  internal::X509ReqPtr request(X509_REQ_new());
  if (!request || X509_REQ_set_version(request.get(), X509_REQ_VERSION_1) != 1) {
    return base::Fail(OpenSslError("ecdsa: csr"));
  }
  X509_NAME* subject = X509_REQ_get_subject_name(request.get());
  if (!common_name.empty() &&
      X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_UTF8,
                                 internal::Uchars(common_name),
                                 static_cast<int>(common_name.size()), -1, 0) != 1) {
    return base::Fail(OpenSslError("ecdsa: csr common name"));
  }
  if (X509_REQ_set_pubkey(request.get(), key_.get()) != 1) {
    return base::Fail(OpenSslError("ecdsa: csr public key"));
  }
  if (!dns_names.empty()) {
    if (auto added = AddSubjectAltNames(request.get(), dns_names); !added) {
      return base::Fail(added.error());
    }
  }
  if (X509_REQ_sign(request.get(), key_.get(), EVP_sha256()) <= 0) {
    return base::Fail(OpenSslError("ecdsa: sign csr"));
  }
  return internal::ToDer<X509_REQ>(request.get(), i2d_X509_REQ, "ecdsa: encode csr");
}

}  // namespace pelmor::crypto
