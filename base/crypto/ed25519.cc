#include "base/crypto/ed25519.h"

#include "base/crypto/openssl_util.h"
#include "base/crypto/pem.h"
#include "base/crypto/public_key.h"
#include "base/crypto/random.h"

namespace pelmor::crypto {
namespace {

using internal::PkeyPtr;
using internal::Uchars;

PkeyPtr PublicPkey(const std::string& raw) {
  PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, Uchars(raw), raw.size()));
  if (!key) internal::DieOnOpenSsl("ed25519: public key");
  return key;
}

PkeyPtr PrivatePkey(const std::string& seed) {
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, Uchars(seed), seed.size()));
  if (!key) internal::DieOnOpenSsl("ed25519: private key");
  return key;
}

std::string RawKey(const EVP_PKEY* key, int (*get)(const EVP_PKEY*, unsigned char*, size_t*)) {
  std::string raw(32, '\0');
  size_t length = raw.size();
  if (get(key, reinterpret_cast<unsigned char*>(raw.data()), &length) != 1 || length != 32) {
    internal::DieOnOpenSsl("ed25519: raw key");
  }
  return raw;
}

}  // namespace

base::Result<Ed25519PublicKey> Ed25519PublicKey::FromRaw(std::string_view raw) {
  if (raw.size() != kEd25519PublicKeySize) {
    return base::Fail(base::Errorf("ed25519: bad public key length: {}", raw.size()));
  }
  return Ed25519PublicKey(std::string(raw));
}

base::Result<Ed25519PublicKey> Ed25519PublicKey::FromDer(std::string_view der) {
  auto kind = ParsePublicKeyKind(der);
  if (!kind) return base::Fail(kind.error());
  if (*kind != PublicKeyKind::kEd25519) {
    return base::Fail(base::Error("ed25519: not an Ed25519 public key"));
  }
  const unsigned char* p = Uchars(der);
  PkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!key) return base::Fail(internal::OpenSslError("ed25519: parse public key"));
  return Ed25519PublicKey(RawKey(key.get(), EVP_PKEY_get_raw_public_key));
}

base::Result<Ed25519PublicKey> Ed25519PublicKey::FromPem(std::string_view pem) {
  std::vector<PemBlock> blocks = DecodePem(pem);
  for (const PemBlock& block : blocks) {
    if (block.type == "PUBLIC KEY") return FromDer(block.bytes);
  }
  return base::Fail(base::Error("ed25519: no PUBLIC KEY block in PEM text"));
}

std::string Ed25519PublicKey::Der() const {
  PkeyPtr key = PublicPkey(raw_);
  auto der = internal::ToDer<EVP_PKEY>(key.get(), i2d_PUBKEY, "ed25519: encode public key");
  if (!der) internal::DieOnOpenSsl(der.error().message());
  return *der;
}

std::string Ed25519PublicKey::Pem() const { return EncodePem("PUBLIC KEY", Der()); }

bool Ed25519PublicKey::Verify(std::string_view message, std::string_view signature) const {
  if (signature.size() != kEd25519SignatureSize) return false;
  PkeyPtr key = PublicPkey(raw_);
  internal::MdCtxPtr ctx(EVP_MD_CTX_new());
  bool good = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
              EVP_DigestVerify(ctx.get(), Uchars(signature), signature.size(), Uchars(message),
                               message.size()) == 1;
  // A bad signature queues an error; it is an answer here, not a failure.
  internal::ClearOpenSslErrors();
  return good;
}

base::Result<Ed25519PrivateKey> Ed25519PrivateKey::Generate() {
  auto seed = RandomBytes(kEd25519SeedSize);
  if (!seed) return base::Fail(base::Wrapf(seed.error(), "ed25519: generate key"));
  return FromSeed(*seed);
}

base::Result<Ed25519PrivateKey> Ed25519PrivateKey::FromSeed(std::string_view seed) {
  if (seed.size() != kEd25519SeedSize) {
    return base::Fail(base::Errorf("ed25519: bad seed length: {}", seed.size()));
  }
  std::string owned(seed);
  PkeyPtr key = PrivatePkey(owned);
  Ed25519PublicKey public_key(RawKey(key.get(), EVP_PKEY_get_raw_public_key));
  return Ed25519PrivateKey(std::move(owned), std::move(public_key));
}

base::Result<Ed25519PrivateKey> Ed25519PrivateKey::FromGoPrivateKey(
    std::string_view seed_and_public) {
  if (seed_and_public.size() != kEd25519PrivateKeySize) {
    return base::Fail(base::Errorf("ed25519: bad private key length: {}", seed_and_public.size()));
  }
  auto key = FromSeed(seed_and_public.substr(0, kEd25519SeedSize));
  if (key && key->public_key_.Raw() != seed_and_public.substr(kEd25519SeedSize)) {
    return base::Fail(base::Error("ed25519: private key's public half does not match its seed"));
  }
  return key;
}

base::Result<Ed25519PrivateKey> Ed25519PrivateKey::FromDer(std::string_view der) {
  const unsigned char* p = Uchars(der);
  PkeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
  if (!key) return base::Fail(internal::OpenSslError("ed25519: parse private key"));
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) {
    return base::Fail(base::Error("ed25519: not an Ed25519 private key"));
  }
  return FromSeed(RawKey(key.get(), EVP_PKEY_get_raw_private_key));
}

base::Result<Ed25519PrivateKey> Ed25519PrivateKey::FromPem(std::string_view pem) {
  std::vector<PemBlock> blocks = DecodePem(pem);
  for (const PemBlock& block : blocks) {
    if (block.type == "PRIVATE KEY") return FromDer(block.bytes);
  }
  return base::Fail(base::Error("ed25519: no PRIVATE KEY block in PEM text"));
}

std::string Ed25519PrivateKey::Der() const {
  PkeyPtr key = PrivatePkey(seed_);
  // i2d_PrivateKey writes PKCS#8 for Ed25519, which has no older form.
  auto der = internal::ToDer<EVP_PKEY>(key.get(), i2d_PrivateKey, "ed25519: encode private key");
  if (!der) internal::DieOnOpenSsl(der.error().message());
  return *der;
}

std::string Ed25519PrivateKey::Pem() const { return EncodePem("PRIVATE KEY", Der()); }

std::string Ed25519PrivateKey::Sign(std::string_view message) const {
  PkeyPtr key = PrivatePkey(seed_);
  internal::MdCtxPtr ctx(EVP_MD_CTX_new());
  std::string signature(kEd25519SignatureSize, '\0');
  size_t length = signature.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     Uchars(message), message.size()) != 1 ||
      length != kEd25519SignatureSize) {
    internal::DieOnOpenSsl("ed25519: sign");
  }
  return signature;
}

}  // namespace pelmor::crypto
