// Staging a guest release's image beside the running one.
#include <filesystem>
#include <system_error>

#include "agent/host/guest/guest_update.h"
#include "agent/install/errors.h"
#include "base/http/client.h"
#include "shared/atomicfile/atomicfile.h"

namespace pelmor::host::internal {

// The client is built on the first call, shared by every later one and left undeleted, so no
// exit-time destructor can take it from a running download.
http::Client& imageClient() {
  static http::Client* const kClient = [] {
    http::ClientOptions options;
    options.max_body_bytes = -1;  // the image streams to disk; the fetcher checks its size
    return new http::Client(options);
  }();
  return *kClient;
}

base::Status stageGuestImage(const Config& cfg, const base::Context& ctx,
                             const install::Fetcher& fetcher, const install::Manifest& release,
                             const base::Logf& logf) {
  const std::string& image = cfg.guest_image;
  if (image.empty()) {
    return base::Fail(base::Error(
        "no GUEST_IMAGE configured: this node's launch does not name the image it boots"));
  }
  const install::Entry* entry = nullptr;
  // The loop has no early exit, so if a manifest repeats the name, the last such entry is used.
  for (const install::Entry& e : release.artifacts) {
    if (e.name == kGuestArtifact) entry = &e;
  }
  if (entry == nullptr) {
    return base::Fail(install::Refuse(install::kErrManifest, "release {} ships no {}",
                                      release.version, kGuestArtifact));
  }
  // In the image's own folder, so that the staged image reaches its place by a rename.
  base::Result<std::string> stage = install::internal::tempDirBeside(image, ".stage-");
  if (!stage) return base::Fail(base::Wrapf(stage.error(), "stage dir beside {}", image));
  // Runs on every return below, success included, when the image has already been renamed out of
  // the folder. It is declared after `stage` and so destroyed before it, which keeps the reference
  // valid. Errors end in `ec`, so a failed cleanup changes no status.
  struct RemoveStage {
    const std::string& dir;
    ~RemoveStage() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } remove_stage{*stage};
  if (auto s = fetcher.Artifact(ctx, release.version, *stage, *entry); !s) return s;
  const std::string expanded = *stage + "/nixos.qcow2";
  // The content is flushed before the rename, so that after a crash the final name cannot stand
  // for half-written data.
  if (auto s = atomicfile::SyncTree(expanded); !s) {
    return base::Fail(base::Wrapf(s.error(), "flush the staged image"));
  }
  const std::string next = image + ".next";
  // The rename replaces a .next left by an earlier run and leaves `image` itself alone.
  if (std::rename(expanded.c_str(), next.c_str()) != 0) {
    return base::Fail(base::Wrapf(base::Error::FromErrno(errno, "rename", expanded + " " + next),
                                  "place the staged image"));
  }
  std::string folder = std::filesystem::path(image).parent_path().string();
  // A bare name such as "nixos.qcow2" has an empty parent path.
  if (folder.empty()) folder = ".";
  // The rename changes the directory, which needs its own flush to survive a power loss.
  if (auto s = atomicfile::SyncDir(folder); !s) {
    return base::Fail(base::Wrapf(s.error(), "flush the image directory"));
  }
  logf("guest update: {}'s image staged at {}", release.version, next);
  return {};
}

}  // namespace pelmor::host::internal
