/*
 * Lays a staged release into the data folder: the agent, a QEMU tree named after the release, an
 * optional guest tree, the manifest, the VM image and then the system's own steps through
 * layDownOS. Each versioned tree is filled before its fixed-name link is pointed at it, so the
 * link is not switched to a half-filled tree. The guest bundle, the manifest and the image may be
 * absent from staging; the agent and the QEMU tree may not. The first failure ends the run, and
 * steps already taken are not rolled back.
 */
#include <cerrno>

#include "agent/host/install/install.h"
#include "agent/host/service/install_files.h"
#include "agent/install/fetcher.h"
#include "agent/install/manifest.h"
#include "base/input_file.h"
#include "base/mkdir_all.h"
#include "shared/atomicfile/filesystem.h"

namespace pelmor::host {
namespace {

bool exists(const std::string& path) { return base::Lstat(path).has_value(); }

// Copies the tree `from` into the existing folder `to`: folders made 0755, regular files with
// copyFile; anything else fails the copy.
base::Status copyTree(const DataFolder& layout, const std::string& from, const std::string& to) {
  base::Result<std::vector<atomicfile::internal::Filesystem::Entry>> entries =
      atomicfile::internal::systemFilesystem().list(from);
  if (!entries) return base::Fail(entries.error());
  for (const atomicfile::internal::Filesystem::Entry& entry : *entries) {
    const std::string source = layout.Join({from, entry.name}),
                      dest = layout.Join({to, entry.name});
    // Lstat does not follow links, so a symbolic link in the tree reaches the last branch and
    // fails the copy instead of being replaced by its target's contents.
    base::Result<base::FileStat> st = base::Lstat(source);
    if (!st) return base::Fail(st.error());
    if (st->kind == base::FileStat::Kind::kDir) {
      // A folder that is already there is accepted and the copy goes on inside it.
      if (base::Status made = base::Mkdir(dest, 0755); !made && made.error().Errno() != EEXIST) {
        return made;
      }
      if (base::Status s = copyTree(layout, source, dest); !s) return s;
    } else if (st->kind == base::FileStat::Kind::kFile) {
      // The tree's programs keep their execute bits.
      if (base::Status s = copyFile(source, dest, st->mode & 0755); !s) return s;
    } else {
      return base::Fail(base::Errorf("{}: not a regular file", source));
    }
  }
  return {};
}

}  // namespace

base::Status layDown(const base::Context& ctx, InstallDeps& d, const std::string& host,
                     const std::string& image, const base::Logf& say, const base::Logf& log) {
  const installRoots& r = d.roots;
  const std::string agent = std::string(install::kAgentArtifact);
  // The agent goes first, so a staging folder without it fails before a tree or link has been
  // touched.
  if (base::Status s = installFile(r.folder.Join({host, agent}), r.AgentProgram(), 0755); !s) {
    return base::Fail(
        base::Wrapf(s.error(), "staging dir {} has no usable {}", host, install::kAgentArtifact));
  }
  const std::string manifest = r.folder.Join({host, install::kManifestName});
  std::string release = "install";
  // A manifest that is missing, unreadable or without a version is no error here. Version 1.4
  // gives the folder qemu-1.4; without a version it is qemu-install.
  if (base::Result<install::Manifest> m = install::ReadManifest(manifest);
      m && !m->version.empty()) {
    release = m->version;
  }
  const std::string qemu = "qemu-" + release;
  if (base::Status s = freshDir(r.Under({"agent", qemu}), log, d.clock); !s) return s;
  if (base::Status s = copyTree(r.folder, r.folder.Join({host, "qemu"}), r.Under({"agent", qemu}));
      !s) {
    return s;
  }
  // The target is a bare folder name, resolved beside the link, so agent/qemu leads to
  // agent/qemu-1.4 wherever the data folder lies. A failed copy returns earlier and leaves the
  // link as it was.
  if (base::Status s = installLink(d, qemu, r.Under({"agent", "qemu"})); !s) return s;

  const std::string guest_tar = r.folder.Join({host, kGuestBundleTar});
  // Without a guest bundle in staging, a guest tree and link from an earlier install stay as they
  // are.
  if (exists(guest_tar)) {
    const std::string guest = "guest-" + release;
    const std::string tree = r.Under({"agent", guest});
    if (base::Status s = freshDir(tree, log, d.clock); !s) return s;
    if (base::Status s = runCommand(ctx, d.runner, {"tar", "-xf", guest_tar, "-C", tree}); !s) {
      return s;
    }
    if (base::Status s = installLink(d, guest, r.Under({"agent", "guest"})); !s) return s;
  }
  if (exists(manifest)) {
    if (base::Status s = installFile(manifest, r.Under({"agent", install::kManifestName}), 0644);
        !s) {
      return s;
    }
  }
  if (base::Status s = layDownImage(r, image, say); !s) return s;
  return layDownOS(ctx, d, host, say);
}

base::Status installLink(InstallDeps& d, const std::string& target, const std::string& link) {
  // A null d.links selects the system's own file operations; otherwise the caller's take the link
  // change.
  return internal::relink(d.links != nullptr ? *d.links : atomicfile::internal::systemFilesystem(),
                          target, link);
}

base::Status layDownImage(const installRoots& roots, const std::string& source,
                          const base::Logf& say) {
  const std::string image = roots.folder.Join({source, kImageName});
  if (!exists(image)) {
    // installedImage is empty both when there is no image and when its manifest yields no version,
    // so the image file is tested too: an image of unknown version still counts as kept.
    say("{}", installedImage(roots).empty() && !exists(roots.Under({"guest-image", kImageName}))
                  ? "no VM image in this install: pelmor's first start fetches it"
                  : "keeping the VM image installed here");
    return {};
  }
  if (base::Status s = atomicfile::internal::systemFilesystem().mkdirAll(roots.ImageDir(), 0755);
      !s) {
    return s;
  }
  // A failed image copy returns before the installed manifest is replaced or removed.
  if (base::Status s = installFile(image, roots.Under({"guest-image", kImageName})); !s) return s;
  const std::string manifest = roots.folder.Join({source, install::kManifestName});
  const std::string installed = roots.Under({"guest-image", install::kManifestName});
  if (!exists(manifest)) {
    // No stale manifest may describe the new image.
    if (::unlink(installed.c_str()) != 0 && errno != ENOENT) {
      return base::Fail(base::Error::FromErrno(errno, "remove", installed));
    }
    return {};
  }
  // The manifest goes to two places: beside the image, where installedImage reads the version, and
  // into the state folder.
  if (base::Status s = installFile(manifest, installed, 0644); !s) return s;
  return installFile(manifest, roots.folder.Join({roots.state, "guest-release.json"}), 0644);
}

std::string installedImage(const installRoots& roots) {
  if (!exists(roots.Under({"guest-image", kImageName}))) return "";
  base::Result<install::Manifest> m =
      install::ReadManifest(roots.Under({"guest-image", install::kManifestName}));
  return m ? m->version : "";
}

}  // namespace pelmor::host
