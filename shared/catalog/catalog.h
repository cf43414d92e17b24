// The signed catalog client: downloads the index and its detached signature, checks the signature
// before reading a byte of the index, and hands out only manifests whose identity the signed index
// names. It keeps nothing between calls.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"
#include "shared/manifest/index.h"
#include "shared/manifest/manifest.h"

namespace pelmor::selfupdate {
class Keyring;
}

namespace pelmor::catalog {

// Success when `signature` is a good signature of `data`; the release keyring is the one the host
// passes (KeyringVerifier).
using Verifier = std::function<base::Status(std::string_view data, std::string_view signature)>;

// The keyring's Verify, sharing the keyring.
Verifier KeyringVerifier(std::shared_ptr<const selfupdate::Keyring> keyring);

struct FetchedIndex {
  manifest::Index index;
  std::string bytes;  // exactly as fetched and verified, for the caller to keep
};

struct FetchedManifest {
  manifest::Manifest manifest;
  manifest::Identity identity;
  std::string bytes;
};

struct Catalog {
  std::string url;    // the index's address; empty means no catalog is configured
  Verifier verifier;  // none: every fetch is refused
  // Serves every request; none means a fresh client with 30 s per request.
  std::shared_ptr<http::Client> client;

  base::Result<FetchedIndex> FetchIndex(const base::Context& ctx) const;
  // The named app's installable release, its bytes checked against the signed index.
  base::Result<FetchedManifest> Fetch(const base::Context& ctx, std::string_view name) const;

  // One download: 200 only, at most kMaxManifestSize bytes.
  base::Result<std::string> get(const base::Context& ctx, const std::string& url) const;
};

}  // namespace pelmor::catalog
