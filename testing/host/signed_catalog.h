// The maker's app catalog for the end-to-end tests: each app's manifest beside a signed index,
// served over HTTPS by nginx on loopback, the keyring the agent checks the index with, and the
// command prefix under which the agent trusts the server's certificate as this PC trusts the
// maker's (the system bundle, bound over in a mount namespace of the agent's own).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/crypto/ed25519.h"
#include "base/error.h"
#include "shared/manifest/index.h"
#include "testing/nginx.h"

namespace pelmor::testing {

class SignedCatalog {
 public:
  // Serves `folder` (made when missing); the keyring is written beside it.
  static base::Result<std::unique_ptr<SignedCatalog>> Start(const std::string& folder);

  // Lists `app` at its version with `manifest`, which is placed at <name>/<version>.json; the
  // index is signed again. The app's identity is the manifest's.
  base::Status Offer(manifest::App app, const std::string& manifest);

  std::string IndexUrl() const { return nginx_->Url("/index.json"); }
  const std::string& Keyring() const { return keyring_; }
  std::vector<std::string> TrustPrefix() const;

 private:
  SignedCatalog(std::string folder, std::unique_ptr<Nginx> nginx, crypto::Ed25519PrivateKey key);

  std::string folder_, keyring_;
  std::unique_ptr<Nginx> nginx_;
  crypto::Ed25519PrivateKey key_;
  manifest::Index index_;
};

}  // namespace pelmor::testing
