/*
 * Checks that the agent in a directory is the one named by the signed manifest beside it.
 * VerifyAgent reads the manifest and signature through readBounded, has checkManifest judge them
 * against the keyring, and only then relies on the size and digest they state. The agent is hashed
 * while it is read, so it is not held in memory whole.
 */
#include "agent/install/errors.h"
#include "agent/install/fetcher.h"
#include "base/crypto/hex.h"
#include "base/crypto/sha256.h"
#include "base/input_file.h"

namespace pelmor::install {

namespace internal {

base::Result<std::string> readBounded(const std::string& path, int64_t limit) {
  const std::string name = path.substr(path.rfind('/') + 1);
  base::Result<base::InputFile> file = base::InputFile::Open(path);
  if (!file) return base::Fail(base::Wrapf(file.error(), "install"));
  std::string data;
  std::string buffer(64 << 10, '\0');
  // The loop goes on at exactly limit bytes to learn whether more follow, so a file of that size
  // passes. A larger one is read at most one buffer past the limit before it is refused.
  while (static_cast<int64_t>(data.size()) <= limit) {
    base::Result<size_t> n = file->Read(buffer.data(), buffer.size());
    if (!n) return base::Fail(base::Wrapf(n.error(), "install: read {}", name));
    if (*n == 0) break;
    data.append(buffer.data(), *n);
  }
  if (static_cast<int64_t>(data.size()) > limit) {
    return base::Fail(base::Errorf("install: {} is larger than {} bytes", name, limit));
  }
  return data;
}

}  // namespace internal

base::Status VerifyAgent(const selfupdate::Keyring& keyring, const std::string& directory) {
  base::Result<std::string> bytes =
      internal::readBounded(directory + "/" + std::string(kManifestName), kMaxManifestSize);
  if (!bytes) return base::Fail(bytes.error());
  base::Result<std::string> sig =
      internal::readBounded(directory + "/" + std::string(kSignatureName), kSignatureReadLimit);
  if (!sig) return base::Fail(sig.error());
  base::Result<Manifest> m =
      internal::checkManifest(&keyring, "pelmor", kAgentPlatform, *bytes, *sig);
  if (!m) return base::Fail(m.error());
  const Entry* agent = nullptr;
  for (const Entry& e : m->artifacts) {
    if (e.name == kAgentArtifact) agent = &e;
  }
  if (agent == nullptr) {
    return base::Fail(Refuse(kErrManifest, "release {} ships no {}", m->version, kAgentArtifact));
  }
  const std::string path = directory + "/" + std::string(kAgentArtifact);
  base::Result<base::InputFile> file = base::InputFile::Open(path);
  if (!file) return base::Fail(base::Wrapf(file.error(), "install: open the agent to verify"));
  crypto::Sha256Hasher hasher;
  int64_t count = 0;
  std::string buffer(1 << 20, '\0');
  while (count <= agent->size) {
    // Asks for at most one byte beyond the stated size. With a size of 10 the first read wants 11
    // bytes; a longer file brings count to 11, which ends the loop and fails the comparison below
    // without reading the rest.
    size_t want = static_cast<size_t>(std::min<int64_t>(buffer.size(), agent->size + 1 - count));
    base::Result<size_t> n = file->Read(buffer.data(), want);
    if (!n) return base::Fail(base::Wrapf(n.error(), "install: read the agent to verify"));
    if (*n == 0) break;
    hasher.Update(std::string_view(buffer.data(), *n));
    count += static_cast<int64_t>(*n);
  }
  std::string digest = crypto::HexEncode(hasher.Finish());
  // A file that ends early shows in count, and one of the right length with other content shows in
  // the digest.
  if (count != agent->size || digest != agent->sha256) {
    return base::Fail(Refuse(kErrArtifactMismatch,
                             "{} ({} bytes, sha256 {}) is not the one {}'s signed manifest names",
                             kAgentArtifact, count, digest, m->version));
  }
  return {};
}

}  // namespace pelmor::install
