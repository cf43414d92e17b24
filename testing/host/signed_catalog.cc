/*
 * Publishes a signed app index that a client can fetch and check. Start makes a fresh key, serves
 * the folder with nginx and writes the public key beside it. Each Offer then updates index_ in
 * memory and rewrites the index and its signature from it.
 */
#include "testing/host/signed_catalog.h"

#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "shared/manifest/manifest.h"

namespace pelmor::testing {
namespace {

// A folder that cannot be made is not reported by itself: the open then fails and the stream's
// state shows it.
base::Status Put(const std::string& path, std::string_view data) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  // Closing flushes the buffer, so a late write error is seen by the check below.
  out.close();
  if (!out) return base::Fail(base::Error("write " + path));
  return {};
}

}  // namespace

SignedCatalog::SignedCatalog(std::string folder, std::unique_ptr<Nginx> nginx,
                             crypto::Ed25519PrivateKey key)
    : folder_(std::move(folder)),
      keyring_(folder_ + ".keyring.pem"),
      nginx_(std::move(nginx)),
      key_(std::move(key)) {}

base::Result<std::unique_ptr<SignedCatalog>> SignedCatalog::Start(const std::string& folder) {
  auto key = crypto::Ed25519PrivateKey::Generate();
  if (!key) return base::Fail(key.error());
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  auto nginx = Nginx::Start(folder);
  if (!nginx) return base::Fail(nginx.error());
  std::unique_ptr<SignedCatalog> catalog(
      new SignedCatalog(folder, std::move(*nginx), std::move(*key)));
  if (base::Status s = Put(catalog->keyring_, catalog->key_.PublicKey().Pem()); !s) {
    return base::Fail(s.error());
  }
  return catalog;
}

base::Status SignedCatalog::Offer(manifest::App app, const std::string& manifest) {
  app.identity = manifest::internal::identityOf(manifest);
  if (base::Status s = Put(folder_ + "/" + app.name + "/" + app.version + ".json", manifest); !s) {
    return s;
  }
  // One entry per app name: offering a second version replaces the first in the index, while the
  // older manifest file stays on disk.
  std::erase_if(index_.apps, [&](const manifest::App& a) { return a.name == app.name; });
  index_.apps.push_back(std::move(app));
  base::Result<std::string> text = base::EncodeJson(index_);
  if (!text) return base::Fail(text.error());
  if (base::Status s = Put(folder_ + "/index.json", *text); !s) return s;
  // The signature covers the exact bytes written to index.json, so both come from the same text.
  return Put(folder_ + "/index.json.sig", key_.Sign(*text));
}

std::vector<std::string> SignedCatalog::TrustPrefix() const {
  // The shell takes the CA file as $0 and the command appended by the caller as "$@", which exec
  // then runs in the shell's place.
  return {"unshare",
          "--mount",
          "--propagation",
          "private",
          "sh",
          "-c",
          "mount --bind \"$0\" /etc/ssl/certs/ca-certificates.crt && exec \"$@\"",
          nginx_->CaFile()};
}

}  // namespace pelmor::testing
