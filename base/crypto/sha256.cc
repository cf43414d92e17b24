/*
 * Hashes through OpenSSL's EVP interface, either a whole buffer in one call or piece by piece
 * through a context kept between Update calls. Failed EVP calls go to DieOnOpenSsl, since none of
 * these signatures can carry an error.
 */
#include "base/crypto/sha256.h"

#include "base/crypto/openssl_util.h"

namespace pelmor::crypto {

using internal::DieOnOpenSsl;

std::string Sha256(std::string_view data) {
  std::string digest(kSha256Size, '\0');
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(digest.data()), nullptr,
                 EVP_sha256(), nullptr) != 1) {
    DieOnOpenSsl("sha256");
  }
  return digest;
}

struct Sha256Hasher::State {
  internal::MdCtxPtr ctx{EVP_MD_CTX_new()};
};

Sha256Hasher::Sha256Hasher() : state_(std::make_unique<State>()) {
  if (!state_->ctx || EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr) != 1) {
    DieOnOpenSsl("sha256: init");
  }
}

// Defaulted here because unique_ptr needs the complete State to destroy it.
Sha256Hasher::~Sha256Hasher() = default;
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;

void Sha256Hasher::Update(std::string_view data) {
  if (EVP_DigestUpdate(state_->ctx.get(), data.data(), data.size()) != 1) {
    DieOnOpenSsl("sha256: update");
  }
}

std::string Sha256Hasher::Finish() {
  std::string digest(kSha256Size, '\0');
  // The second init re-arms the same context, so the next Update begins a fresh message without a
  // new allocation.
  if (EVP_DigestFinal_ex(state_->ctx.get(), reinterpret_cast<unsigned char*>(digest.data()),
                         nullptr) != 1 ||
      EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr) != 1) {
    DieOnOpenSsl("sha256: final");
  }
  return digest;
}

}  // namespace pelmor::crypto
