// The release channel client: a release's manifest and detached signature, checked against the
// release keyring before anything else is read, then its artifacts, each streamed to disk through
// SHA-256 and checked against its entry, ".zst" ones expanded only after that. Nothing fetched is
// used until every check has passed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agent/install/manifest.h"
#include "agent/selfupdate/keyring.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"
#include "base/log.h"

namespace pelmor::install {

inline constexpr int64_t kMaxManifestSize = 1 << 20;
inline constexpr int64_t kSignatureReadLimit = 65;
inline constexpr int64_t kMaxArtifactSize = int64_t{8} << 30;

// This build's arm of the pelmor chain. Entry and artifact names stay the release's own
// ("pelmor-agent.exe" ...) on every arm.
#ifdef _WIN32
inline constexpr std::string_view kAgentPlatform = "windows-amd64";
#else
inline constexpr std::string_view kAgentPlatform = "linux-amd64";
#endif
inline constexpr std::string_view kAgentArtifact = "pelmor-agent.exe";

// A verified manifest with its exact bytes, which every holder passes on unchanged.
struct FetchedManifest {
  Manifest manifest;
  std::string bytes;
  std::string signature;
};

class Fetcher {
 public:
  std::string base_url{};
  std::string chain{};
  std::string platform{};
  std::optional<selfupdate::Keyring> keyring{};
  // Shared between fetches; when null, each request gets its own 30-minute bound.
  http::Client* client = nullptr;
  base::Logf logf{};
  // The largest expansion of a ".zst" artifact; lowered by tests.
  int64_t expand_ceiling = kMaxArtifactSize;

  // The target's manifest and all its artifacts into `destination`, which must not exist yet and
  // appears only, by one rename, once everything has passed.
  base::Status FetchVerified(const base::Context& ctx, std::string_view target,
                             const std::string& destination) const;
  // The target's manifest, verified.
  base::Result<FetchedManifest> Manifest(const base::Context& ctx, std::string_view target) const;
  // One artifact of release `version` into `directory`, checked against `entry`.
  base::Status Artifact(const base::Context& ctx, std::string_view version,
                        const std::string& directory, const Entry& entry) const;

  // The internals, each testable on its own.
  base::Status fetchArtifact(const base::Context& ctx, const std::string& source,
                             const std::string& directory, const Entry& entry) const;
  base::Result<std::string> get(const base::Context& ctx, const std::string& path,
                                int64_t limit) const;

 private:
  // Sends `request` for `path` under the channel root.
  base::Result<http::ClientResponse> send(const base::Context& ctx, const std::string& path,
                                          http::ClientRequest request) const;
  base::Status checkNames(std::string_view target) const;
};

// Whether `directory`'s pelmor-agent.exe is the one its signed manifest.json(+.sig) names, for
// this build's arm.
base::Status VerifyAgent(const selfupdate::Keyring& keyring, const std::string& directory);

// The first install's fetch: the pelmor release into `destination`/pelmor and, unless
// `installed_vm` is already its pair, the VM release into `destination`/vm.
base::Status FetchRelease(const base::Context& ctx, const std::string& channel,
                          std::string_view release, const selfupdate::Keyring& keyring,
                          const std::string& destination, std::string_view installed_vm,
                          const base::Logf& logf);

// True when the error, or one it wraps, is the channel being out of reach: a request that got no
// whole response, a network operation's failure, or a stream that ended early.
bool Unreachable(const base::Error& err);

namespace internal {
// A channel tree in a local folder: "file://" and the folder's absolute path. Its files are read
// as the channel's responses are, through the same limits and checks.
inline constexpr std::string_view kFolderScheme = "file://";
base::Result<http::ClientResponse> readFromFolder(const base::Context& ctx,
                                                  const http::ClientRequest& request);
base::Result<install::Manifest> checkManifest(const selfupdate::Keyring* keyring,
                                              std::string_view chain, std::string_view platform,
                                              std::string_view bytes, std::string_view signature);
base::Status expand(const std::string& path, uint32_t mode, int64_t ceiling);
base::Result<std::string> readBounded(const std::string& path, int64_t limit);
base::Result<std::string> joinURL(std::string_view base, std::string_view path);
// A new folder named `prefix` and a random part beside `destination`.
base::Result<std::string> tempDirBeside(const std::string& destination, std::string_view prefix);
}  // namespace internal

}  // namespace pelmor::install
