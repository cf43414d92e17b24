#include "agent/host/backup/backup_store.h"

#include <algorithm>
#include <cerrno>
#include <optional>

#include "agent/host/backup/backup_store_dir.h"
#include "agent/host/backup/backup_store_files.h"
#include "base/crypto/compare.h"
#include "base/http/basic_auth.h"
#include "base/http/content.h"

namespace pelmor::host {
namespace {

using http::Request;
using http::Response;

// The host part of "ip:port" or "[ip]:port"; nothing when there is no port.
std::optional<std::string_view> peerHost(std::string_view address) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = address.substr(0, colon);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return std::nullopt;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;
  }
  return host;
}

std::string_view trimSlashes(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  return path;
}

bool isObjectType(std::string_view type) {
  return std::ranges::find(kBackupObjectTypes, type) != std::end(kBackupObjectTypes);
}

Response notFound() { return http::Error("not found", 404); }

// A missing file is 404; a link or special file where an object or folder belongs is refused;
// every other file error is the server's, with its text.
Response storeError(const base::Error& error) {
  if (error.IsNotExist()) return notFound();
  if (error.Is(kErrNotPlainFile)) return http::Error(error.message(), 403);
  return http::Error(error.message(), 500);
}

Response unauthorized() {
  Response response = http::Error("unauthorized", 401);
  response.header.Set("WWW-Authenticate", "Basic realm=\"Pelmor backup\"");
  return response;
}

bool authorized(const Request& request, std::string_view secret) {
  std::optional<http::BasicCredentials> credentials = http::BasicAuth(request);
  if (!credentials || secret.empty()) return false;
  // Both compared whatever the first gives, so the time taken tells nothing.
  bool user = crypto::ConstantTimeEqual(credentials->user, kBackupStoreUser);
  bool password = crypto::ConstantTimeEqual(credentials->password, secret);
  return user & password;
}

class Repository {
 public:
  Repository(const RepositoryDir& dir, const BackupStore& store)
      : dir_(dir), files_(dir, store.own) {}

  Response Route(Request& request, std::string_view path) const {
    if (path.empty()) {
      if (request.method == "POST" && request.Query().Get("create") == "true") return create();
      return notFound();
    }
    if (path == "config") return object(request, "config", "", true);
    size_t slash = path.find('/');
    std::string_view type = path.substr(0, slash);
    std::string_view name = slash == std::string_view::npos ? "" : path.substr(slash + 1);
    if (!isObjectType(type)) return notFound();
    if (name.empty()) {
      if (request.method == "GET") return list(request, type);
      return notFound();
    }
    if (!IsBackupObjectName(name)) return http::Error("bad object name", 400);
    return object(request, objectPath(type, name), name, type == "keys");
  }

 private:
  static std::string objectPath(std::string_view type, std::string_view name) {
    if (type == "data") return fmt::format("data/{}/{}", name.substr(0, 2), name);
    return fmt::format("{}/{}", type, name);
  }

  // `digest` is the content's SHA-256 an upload must have ("" for config, whose name is none);
  // `kept` marks what restic only ever adds to, so one credential cannot erase the repository:
  // config and keys are never deleted, and without its config no new one can be slipped in.
  Response object(Request& request, const std::string& rel, std::string_view digest,
                  bool kept) const {
    if (request.method == "GET" || request.method == "HEAD") {
      base::Result<http::FileContent> file = dir_.Read(rel);
      if (!file) return storeError(file.error());
      return http::ServeContent(request, "", file->modtime, file->content);
    }
    if (request.method == "POST") {
      // Names are digests of their content: an object is never overwritten.
      base::Result<RepositoryEntryKind> there = dir_.Kind(rel);
      if (!there) return storeError(there.error());
      if (*there != RepositoryEntryKind::kMissing) return http::Error("exists", 403);
      if (base::Status saved = files_.Save(rel, request.body, digest); !saved) {
        if (saved.error().Is(kErrObjectMismatch)) return http::Error(saved.error().message(), 400);
        if (saved.error().Errno() == EEXIST) return http::Error("exists", 403);
        return storeError(saved.error());
      }
      return Response{};
    }
    if (request.method == "DELETE") {
      if (kept) return http::Error("the repository's config and keys are never deleted", 403);
      if (base::Status removed = dir_.Remove(rel); !removed) return storeError(removed.error());
      return Response{};
    }
    return http::Error("method not allowed", 405);
  }

  Response list(const Request& request, std::string_view type) const {
    base::Result<std::vector<BackupStoreEntry>> entries = ListObjects(dir_, type);
    if (!entries) return storeError(entries.error());
    Response response;
    constexpr std::string_view kV2 = "application/vnd.x.restic.rest.v2";
    bool v2 = request.header.Get("Accept") == kV2;
    response.header.Set("Content-Type", v2 ? std::string(kV2) : "application/vnd.x.restic.rest.v1");
    response.body = ListingJSON(*entries, v2);
    return response;
  }

  Response create() const {
    // restic inits over a folder that lost only its config, orphaning every backup in it under
    // a second key: refuse rather than start a second repository.
    if (base::Result<bool> orphaned = HoldsObjectsWithoutConfig(dir_); !orphaned) {
      return storeError(orphaned.error());
    } else if (*orphaned) {
      return http::Error(
          "the folder holds backups but no config: refusing to start a second repository over "
          "them",
          409);
    }
    for (std::string_view type : kBackupObjectTypes) {
      if (base::Status made = files_.Mkdir(type); !made) return storeError(made.error());
    }
    for (int i = 0; i < 256; ++i) {
      if (base::Status made = files_.Mkdir(fmt::format("data/{:02x}", i)); !made) {
        return storeError(made.error());
      }
    }
    constexpr std::string_view kReadme = "README.txt";
    // Whatever the household made of the note stays, be it a link: it is never opened.
    base::Result<RepositoryEntryKind> readme = dir_.Kind(kReadme);
    if (!readme && !readme.error().Is(kErrNotPlainFile)) return storeError(readme.error());
    if (!readme || *readme != RepositoryEntryKind::kMissing) return Response{};
    if (base::Status saved =
            files_.Save(kReadme, http::StringSource(std::string(BackupStoreReadme())));
        !saved) {
      return storeError(saved.error());
    }
    return Response{};
  }

  const RepositoryDir& dir_;
  BackupStoreFiles files_;
};

// Opens the folder once for the request and routes against it.
Response serveFolder(const BackupStore& store, const std::string& folder, Request& request,
                     std::string_view path) {
  base::Result<RepositoryDir> dir = RepositoryDir::Open(folder);
  if (!dir) return storeError(dir.error());
  return Repository(*dir, store).Route(request, trimSlashes(path));
}

}  // namespace

bool IsBackupObjectName(std::string_view name) {
  return name.size() == 64 && std::ranges::all_of(name, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

Response BackupStore::ServeHTTP(Request& request) const {
  std::optional<std::string_view> peer = peerHost(request.remote_addr);
  if (!peer || *peer != client) return http::Error("forbidden", 403);
  if (!authorized(request, secret)) return unauthorized();

  constexpr std::string_view kCandidate = "/candidate/";
  if (request.path.size() > 10 && request.path.starts_with(kCandidate)) {
    std::string dir = candidate ? candidate() : "";
    if (dir.empty()) return notFound();
    // Read-only: every route that writes needs POST or DELETE.
    if (request.method != "GET" && request.method != "HEAD") {
      return http::Error("the folder is only being read", 405);
    }
    return serveFolder(*this, dir, request,
                       std::string_view(request.path).substr(kCandidate.size()));
  }

  std::string dir = folder ? folder() : "";
  if (dir.empty()) return http::Error("the backup is turned off", 503);
  if (base::Status there = RepositoryDir::Examine(dir); !there) {
    return http::Error("the backup folder is not there: " + there.error().message(), 503);
  }
  return serveFolder(*this, dir, request, request.path);
}

}  // namespace pelmor::host
