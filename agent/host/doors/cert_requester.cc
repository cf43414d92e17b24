#include "agent/host/doors/cert_requester.h"

#include "base/crypto/ecdsa_p256.h"

namespace pelmor::host {

base::Status CertRequester::request(std::string_view name) {
  auto key = crypto::EcdsaP256Key::Generate();
  if (!key) return base::Fail(key.error());
  auto csr = key->CreateCsr(name, {std::string(name)});
  if (!csr) return base::Fail(csr.error());
  auto pem = key->Sec1Pem();
  if (!pem) return base::Fail(pem.error());
  std::lock_guard lock(mutex_);
  name_ = std::string(name);
  key_pem_ = std::move(*pem);
  pending_csr_ = std::move(*csr);
  return {};
}

std::string CertRequester::keyFor(std::string_view name) const {
  std::lock_guard lock(mutex_);
  return !key_pem_.empty() && name == name_ ? key_pem_ : std::string();
}

std::string CertRequester::pending() {
  std::lock_guard lock(mutex_);
  return pending_csr_;
}

void CertRequester::clearIf(const std::string& csr) {
  std::lock_guard lock(mutex_);
  if (!pending_csr_.empty() && pending_csr_ == csr) pending_csr_.clear();
}

}  // namespace pelmor::host
