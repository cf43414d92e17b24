/*
 * Fetches a release from a channel, which may be a folder or an HTTP server, and stages it on disk
 * under the authority of a signed manifest. FetchVerified runs the whole path: it checks names,
 * gets and verifies the manifest, fetches each listed artifact into a temporary directory and
 * renames that into place. Manifest and Artifact offer the two halves separately. Manifest reads
 * go through get, which bounds the size, and send, which picks the transport.
 */
#include "agent/install/fetcher.h"

#include <filesystem>

#include "agent/install/errors.h"
#include "agent/install/names.h"
#include "base/crypto/random.h"
#include "base/input_file.h"
#include "base/mkdir_all.h"
#include "base/quote.h"
#include "shared/atomicfile/atomicfile.h"

namespace pelmor::install {

namespace internal {

// Only the path is normalised, so a//b/./c becomes a/b/c. Doing the same to the base would fold
// the double slash after its scheme.
base::Result<std::string> joinURL(std::string_view base, std::string_view path) {
  if (base.empty()) return base::Fail(base::Error("install: empty BaseURL"));
  std::string clean = std::filesystem::path(path).lexically_normal().generic_string();
  std::string url(base);
  if (!url.ends_with('/')) url += '/';
  return url + clean;
}

// Uses the destination's own parent so that the later rename stays on one filesystem. A bare name
// has no parent part, and the current directory is used.
base::Result<std::string> tempDirBeside(const std::string& destination, std::string_view prefix) {
  std::string parent = std::filesystem::path(destination).parent_path().string();
  if (parent.empty()) parent = ".";
  for (int attempt = 0;; ++attempt) {
    std::string dir = fmt::format("{}/{}{:016x}", parent, prefix, crypto::RandomBits64());
    base::Status made = base::Mkdir(dir, 0700);
    if (made) return dir;
    // Only a name clash is worth another random name, for ten attempts in all (0 to 9). Other
    // errors, such as a missing parent, return at once.
    if (made.error().Errno() != EEXIST || attempt == 9) return base::Fail(made.error());
  }
}

// A valid signature shows that the manifest is genuine, not that it is the one requested, so chain
// and platform are compared as well. The version is not compared with the target, which may be a
// word such as stable; Decide matches pinned ids.
base::Result<install::Manifest> checkManifest(const selfupdate::Keyring* keyring,
                                              std::string_view chain, std::string_view platform,
                                              std::string_view bytes, std::string_view signature) {
  if (keyring == nullptr || keyring->Len() == 0) return base::Fail(base::Error(kErrNoKeyring));
  // Nothing unsigned is ever parsed.
  if (base::Status good = keyring->Verify(bytes, signature); !good) return base::Fail(good.error());
  base::Result<install::Manifest> m = base::DecodeJson<install::Manifest>(bytes);
  if (!m) return base::Fail(Refuse(kErrManifest, "{}", m.error().message()));
  if (m->artifacts.empty()) return base::Fail(base::Error(kErrManifest));
  // The version becomes part of the artifact path, so it has to pass the same check as the
  // requested names.
  if (!validSegment(m->version)) {
    return base::Fail(Refuse(kErrManifest, "version {}", base::Quote(m->version)));
  }
  if (m->chain != chain || m->platform != platform) {
    return base::Fail(Refuse(kErrWrongChain, "asked for {}/{}, manifest says {}", chain, platform,
                             base::Quote(m->chain + "/" + m->platform)));
  }
  return m;
}

}  // namespace internal

// Runs before any request, so a fetcher without keys contacts nothing. The names checked here
// become segments of the request path.
base::Status Fetcher::checkNames(std::string_view target) const {
  if (!keyring || keyring->Len() == 0) return base::Fail(base::Error(kErrNoKeyring));
  if (!validSegment(chain)) {
    return base::Fail(base::Errorf("install: bad chain name {}", base::Quote(chain)));
  }
  if (!validSegment(platform)) {
    return base::Fail(base::Errorf("install: bad platform name {}", base::Quote(platform)));
  }
  if (!validSegment(target)) {
    return base::Fail(base::Errorf("install: bad release target {}", base::Quote(target)));
  }
  return {};
}

// A folder channel takes precedence even over a supplied client. The 30-minute limit applies only
// to the built-in client; the other two routes get the caller's context as it is.
base::Result<http::ClientResponse> Fetcher::send(const base::Context& ctx, const std::string& path,
                                                 http::ClientRequest request) const {
  base::Result<std::string> url = internal::joinURL(base_url, path);
  if (!url) return base::Fail(url.error());
  request.url = *url;
  if (url->starts_with(internal::kFolderScheme)) return internal::readFromFolder(ctx, request);
  if (client != nullptr) return client->Do(ctx, request);
  // Built on first use, shared by later calls and deliberately never deleted, so no destructor
  // runs at exit while a request may still need it.
  static http::Client* const kDefault = [] {
    http::ClientOptions options;
    options.max_body_bytes = -1;  // artifacts stream to disk; the fetcher bounds what it keeps
    return new http::Client(options);
  }();
  auto [bounded, cancel] = base::WithTimeout(ctx, std::chrono::minutes(30));
  base::Result<http::ClientResponse> response = kDefault->Do(bounded, request);
  cancel();
  return response;
}

// Holds the whole body in memory, so it suits small files. The callbacks note in local flags why
// they stopped the transfer, because the errors they return carry no detail.
base::Result<std::string> Fetcher::get(const base::Context& ctx, const std::string& path,
                                       int64_t limit) const {
  std::string body, status;
  bool too_long = false, not_ok = false;
  http::ClientRequest request;
  request.on_head = [&](const http::ClientResponse& head) -> base::Status {
    if (head.status_code == 200) return {};
    status = head.status;
    not_ok = true;
    return base::Fail(base::Error("not 200"));
  };
  request.body_sink = [&](std::string_view piece) -> base::Status {
    // Reading stops one byte past the limit.
    size_t room = static_cast<size_t>(limit + 1) - body.size();
    // With a limit of 100 and 90 bytes held, room is 11: a 50-byte piece adds 11, the body reaches
    // 101 and the transfer stops. A body of exactly 100 bytes passes.
    body.append(piece.substr(0, std::min(room, piece.size())));
    if (static_cast<int64_t>(body.size()) > limit) {
      too_long = true;
      return base::Fail(base::Error("past the limit"));
    }
    return {};
  };
  base::Result<http::ClientResponse> response = send(ctx, path, std::move(request));
  // The flags come before the response's own error, so the caller sees the HTTP status or the
  // exceeded limit and not a callback's bare text.
  if (not_ok) return base::Fail(base::Errorf("status {}", status));
  if (too_long) return base::Fail(base::Errorf("{} exceeds {} bytes", path, limit));
  if (!response) return base::Fail(response.error());
  return body;
}

// Returns the raw bytes and signature beside the decoded manifest, since only those exact bytes
// match the signature.
base::Result<FetchedManifest> Fetcher::Manifest(const base::Context& ctx,
                                                std::string_view target) const {
  if (base::Status ok = checkNames(target); !ok) return base::Fail(ok.error());
  std::string path = fmt::format("{}/{}/{}/{}", chain, target, platform, kManifestName);
  base::Result<std::string> bytes = get(ctx, path, kMaxManifestSize);
  if (!bytes) return base::Fail(base::Wrapf(bytes.error(), "install: fetch manifest"));
  base::Result<std::string> sig = get(ctx, path + ".sig", kSignatureReadLimit);
  if (!sig) return base::Fail(base::Wrapf(sig.error(), "install: fetch manifest signature"));
  // Dereferencing the keyring relies on checkNames having refused an unset one.
  base::Result<install::Manifest> m =
      internal::checkManifest(&*keyring, chain, platform, *bytes, *sig);
  if (!m) return base::Fail(m.error());
  return FetchedManifest{std::move(*m), std::move(*bytes), std::move(*sig)};
}

// Takes the entry as given, so it should come from a manifest that has been verified. The
// directory belongs to the caller and is not removed here on failure.
base::Status Fetcher::Artifact(const base::Context& ctx, std::string_view version,
                               const std::string& directory, const Entry& entry) const {
  if (!validSegment(version)) {
    return base::Fail(base::Errorf("install: bad release version {}", base::Quote(version)));
  }
  return fetchArtifact(ctx, fmt::format("{}/{}/{}", chain, version, platform), directory, entry);
}

base::Status Fetcher::FetchVerified(const base::Context& ctx, std::string_view target,
                                    const std::string& destination) const {
  const base::Logf& log = logf;
  if (base::Status ok = checkNames(target); !ok) return ok;
  // Checked before any download, so an occupied destination costs no transfer. Lstat does not
  // follow links, so a dangling symlink counts as occupied too.
  if (base::Lstat(destination)) {
    return base::Fail(base::Errorf("install: staging dest {} already exists", destination));
  }
  base::Result<FetchedManifest> fetched = Manifest(ctx, target);
  if (!fetched) return base::Fail(fetched.error());
  const install::Manifest& m = fetched->manifest;
  log("install: {}/{} manifest verified \xe2\x80\x94 release {}, {} artifact(s) to fetch", chain,
      target, m.version, m.artifacts.size());
  base::Result<std::string> temp = internal::tempDirBeside(destination, ".pelmor-stage-");
  if (!temp) return base::Fail(base::Wrapf(temp.error(), "install: staging dir"));
  auto fail = [&](base::Error err) {
    std::error_code ec;
    std::filesystem::remove_all(*temp, ec);
    return base::Fail(std::move(err));
  };
  // Built from the verified version, not the target: stable could move between two requests and
  // mix releases. A stable manifest naming v3.20260601.bbbbbbb leads to the folder of that id.
  std::string source = fmt::format("{}/{}/{}", chain, m.version, platform);
  for (const Entry& entry : m.artifacts) {
    if (base::Status got = fetchArtifact(ctx, source, *temp, entry); !got) {
      return fail(got.error());
    }
    log("install: verified {} ({} bytes)", entry.name, entry.size);
  }
  // Stored byte for byte, not re-encoded, and FetchRelease reads it from here.
  base::Status kept =
      atomicfile::Write(*temp + "/" + std::string(kManifestName), fetched->bytes, 0644, 0755);
  if (!kept) return fail(base::Wrapf(kept.error(), "install: keep manifest"));
  // The destination appears in one step, with all artifacts and the manifest already inside.
  if (::rename(temp->c_str(), destination.c_str()) != 0) {
    return fail(base::Wrapf(base::Error::FromErrno(errno, "rename", *temp + " " + destination),
                            "install: place staging dir"));
  }
  return {};
}

}  // namespace pelmor::install
