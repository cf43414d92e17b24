// A release channel for tests: Ed25519 keys made and releases signed with the openssl command
// line, the tree served by nginx over TLS on loopback.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/install/fetcher.h"
#include "agent/install/manifest.h"
#include "base/crypto/hex.h"
#include "base/crypto/sha256.h"
#include "base/process.h"
#include "testing/nginx.h"
#include "testing/temp_dir.h"

namespace pelmor::install::testing_support {

// Gives the digest in the form Entry.sha256 holds, so it can be compared or stored as it is.
inline std::string digestOf(std::string_view data) {
  return crypto::HexEncode(crypto::Sha256(data));
}

// Size and digest come from the same bytes, so the entry matches an artifact published with that
// data. A mode of 0 stands for 0644.
inline Entry entryOf(std::string name, std::string_view data, uint32_t mode = 0) {
  return Entry{.name = std::move(name),
               .sha256 = digestOf(data),
               .size = static_cast<int64_t>(data.size()),
               .mode = mode};
}

// Start must succeed before the other methods are used: Keyring needs public_pem, Sign needs the
// key file, and FetcherFor and Requests dereference nginx.
class Channel {
 public:
  // Kept apart from root, the folder nginx serves, so the private key is not part of the published
  // tree.
  pelmor::testing::TempDir keys;
  pelmor::testing::TempDir root;
  std::unique_ptr<pelmor::testing::Nginx> nginx;
  std::string public_pem;

  // Makes the key and starts nginx; false (with a failure) when a peer is missing.
  bool Start(pelmor::testing::Nginx::Scheme scheme = pelmor::testing::Nginx::Scheme::kHttps) {
    std::string key = keys.Path("release.key");
    if (!run({"openssl", "genpkey", "-algorithm", "ED25519", "-out", key})) return false;
    // This command's output becomes public_pem, so its output mode is set explicitly; run() needs
    // no such option because it drops the output of a command that succeeds.
    base::RunOptions separate;
    separate.output = base::OutputMode::kSeparate;
    base::Result<std::string> pub = base::RunChecked(
        base::Context::Background(), {"openssl", "pkey", "-in", key, "-pubout"}, separate);
    if (!pub) {
      ADD_FAILURE() << pub.error().message();
      return false;
    }
    public_pem = *pub;
    auto started = pelmor::testing::Nginx::Start(root.path(), {}, scheme);
    if (!started) {
      ADD_FAILURE() << started.error().message();
      return false;
    }
    nginx = std::move(*started);
    return true;
  }

  selfupdate::Keyring Keyring() const { return *selfupdate::NewKeyring({public_pem}); }

  // The detached signature of `bytes` by the channel's key.
  std::string Sign(std::string_view bytes) {
    // The message goes to openssl through a file. Each call overwrites msg and msg.sig, so the
    // signature is read back before returning. On failure the result is empty and run() has
    // already recorded the test failure.
    keys.WriteFile("msg", bytes);
    std::string sig = keys.Path("msg.sig");
    if (!run({"openssl", "pkeyutl", "-sign", "-rawin", "-inkey", keys.Path("release.key"), "-in",
              keys.Path("msg"), "-out", sig})) {
      return "";
    }
    return keys.ReadFile("msg.sig");
  }

  // Publishes `m` at chain/target/platform with `sig` (its own signature when unset).
  void PublishManifest(const Manifest& m, std::string_view target, std::string bytes = "",
                       std::optional<std::string> sig = std::nullopt) {
    // Given bytes replace the encoding of `m`, while `m` still chooses the folder; this allows a
    // manifest whose text differs from its location. Empty bytes mean "encode `m`", so an empty
    // manifest cannot be published this way.
    if (bytes.empty()) bytes = *base::EncodeJson(m);
    std::string folder = m.chain + "/" + std::string(target) + "/" + m.platform;
    root.WriteFile(folder + "/manifest.json", bytes);
    // An engaged but empty `sig` is written as it is; only an unset one leads to signing.
    root.WriteFile(folder + "/manifest.json.sig", sig ? *sig : Sign(bytes));
  }

  // Artifacts lie under the version, not the target: a manifest published at "stable" has its
  // files under chain/version/platform.
  void PublishArtifact(const Manifest& m, const std::string& name, std::string_view data) {
    root.WriteFile(m.chain + "/" + m.version + "/" + m.platform + "/" + name, data);
  }

  // The fetcher keeps a pointer to `client`, which must outlive it.
  Fetcher FetcherFor(std::string chain, std::string platform, http::Client& client) {
    return Fetcher{.base_url = nginx->Url("/"),
                   .chain = std::move(chain),
                   .platform = std::move(platform),
                   .keyring = Keyring(),
                   .client = &client};
  }

  // Counts the lines of the access log, one for each request.
  size_t Requests() const {
    std::string log = nginx->AccessLog();
    return static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
  }

 private:
  static bool run(std::vector<std::string> argv) {
    base::Result<std::string> out = base::RunChecked(base::Context::Background(), argv);
    if (!out) ADD_FAILURE() << out.error().message();
    return out.has_value();
  }
};

}  // namespace pelmor::install::testing_support
