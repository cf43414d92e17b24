/*
 * Carries an update through renames in one folder. Candidates are staged under ".next" names; Swap
 * renames each installed member to ".prev" and its candidate into place; then Commit drops the
 * ".prev" names or Revert puts them back. The agent's ".prev" doubles as the marker of an
 * unfinished update, which is why Swap handles the agent first, Revert handles it last and Commit
 * sets it aside before touching the other members. QEMU and guest members are links to versioned
 * directories, which the prune methods clear separately.
 */
#include "agent/selfupdate/layout.h"

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "base/read_file.h"
#include "base/strings.h"

namespace pelmor::selfupdate {

namespace afs = atomicfile::internal;
using Kind = afs::Filesystem::Kind;

namespace internal {

// Works on the text alone, so the path need not exist and links are not resolved. "a/./b/../c/"
// normalises to "a/c/" and then loses its trailing slash, giving "a/c".
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  std::filesystem::path normal = std::filesystem::path(path).lexically_normal();
  // "a/b/" names "a/b"; a root ("/", "C:\\") stays as it is.
  if (normal.has_relative_path() && !normal.has_filename()) normal = normal.parent_path();
  return normal.empty() ? "." : normal.string();
}

std::string base36(uint64_t value) {
  constexpr std::string_view kDigits = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  // The body runs before the test so that 0 gives "0" and not an empty string. Digits come out
  // lowest first, hence the insert at the front: 71 yields "z" (35), then "1", so "1z".
  do {
    out.insert(out.begin(), kDigits[value % 36]);
    value /= 36;
  } while (value != 0);
  return out;
}

}  // namespace internal

namespace {

// The agent must stay first: Swap walks this list forwards and Revert backwards, and both rely on
// the agent's ".prev" existing for as long as other members are in motion.
constexpr std::array<std::string_view, 6> kEntries = {kAgentEntry, kManifestEntry, kNetWrapEntry,
                                                      kTrayEntry,  kQEMUEntry,     kGuestEntry};

// The data folder's root on this machine, as the host agent's own layout has it: fixed on
// Windows, named by PELMOR_DATA_DIR on Linux.
std::string dataRoot() {
#ifdef _WIN32
  return "C:\\ProgramData\\pelmor";
#else
  // A variable that is set but empty counts as unset.
  const char* dir = std::getenv("PELMOR_DATA_DIR");
  return dir != nullptr && *dir != '\0' ? std::string(dir) : "/var/lib/pelmor-host";
#endif
}

std::string randomPart() {
  std::random_device random;
  const uint64_t bits = (static_cast<uint64_t>(random()) << 32) | random();
  return fmt::format("{:016x}", bits);
}

// Of a clean path, by the system's separators (a clean path on Windows has backslashes).
std::string folderOf(const std::string& path) {
  std::string folder = std::filesystem::path(path).parent_path().string();
  return folder.empty() ? "." : folder;
}

std::string nameOf(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

// A failed lookup reads as a missing name. Code that has to report the reason, such as
// stageTreeLink, calls kindOf itself.
Kind kindOrMissing(afs::Filesystem& fs, const std::string& path, bool follow) {
  base::Result<Kind> kind = fs.kindOf(path, follow);
  return kind ? *kind : Kind::kMissing;
}

// A delete whose goal, the name being gone, may already be met.
base::Status removeIfPresent(afs::Filesystem& fs, const std::string& path) {
  base::Status removed = fs.remove(path);
  if (!removed && removed.error().IsNotExist()) return {};
  return removed;
}

// An unreadable file and a blank one both give "", which the callers take as no release recorded.
std::string trimmedFile(const std::string& path) {
  base::Result<std::string> text = base::ReadFile(path, 64 << 10);
  return text ? std::string(base::TrimSpace(*text)) : std::string();
}

}  // namespace

// Keeps a pointer to `fs`, which must outlive the layout and its copies. stageTreeLink compares
// folders with base_ as text, so base_ has to be in the clean form that New produces.
Layout::Layout(std::string base, std::string run_dir, afs::Filesystem& fs)
    : base_(std::move(base)), run_dir_(std::move(run_dir)), fs_(&fs) {}

Layout New(std::string_view base, std::string_view run_dir, afs::Filesystem* fs) {
  const std::filesystem::path root = dataRoot();
  std::string b = base.empty() ? (root / "agent").string() : std::string(base);
  std::string r = run_dir.empty() ? (root / "run").string() : std::string(run_dir);
  return Layout(internal::cleanPath(b), internal::cleanPath(r),
                fs != nullptr ? *fs : afs::systemFilesystem());
}

std::string Layout::QEMUTree(std::string_view release) const {
  return in("qemu-" + std::string(release));
}
std::string Layout::GuestTree(std::string_view release) const {
  return in("guest-" + std::string(release));
}
std::string Layout::UpdateLogPath() const {
  // With Base "/var/lib/pelmor-host/agent" this is "/var/lib/pelmor-host/log/pelmor-update.log".
  return (std::filesystem::path(folderOf(base_)) / "log" / "pelmor-update.log").string();
}

bool Layout::NextStaged() const { return kindOrMissing(*fs_, NextPath(), true) == Kind::kFile; }

// Looks at the name itself without following a link, since the mere presence of the agent's
// ".prev" is the signal.
bool Layout::Interrupted() const {
  return kindOrMissing(*fs_, PrevPath(), false) != Kind::kMissing;
}

std::optional<std::string> Layout::linkTarget(const std::string& link) const {
  base::Result<std::string> target = fs_->readlink(link);
  if (!target) return std::nullopt;
  // Links staged here hold a bare name, which is resolved against base_: "guest-1.4" under
  // "/srv/agent" becomes "/srv/agent/guest-1.4".
  if (!target->starts_with('/')) return internal::cleanPath(base_ + "/" + *target);
  return internal::cleanPath(*target);
}

std::string Layout::CommittedGuestRelease() const {
  std::optional<std::string> tree = CommittedGuestTree();
  if (!tree) return "";
  std::string name = nameOf(*tree);
  // "guest-1.4" gives "1.4"; a target without the prefix is returned under its full name.
  return name.starts_with("guest-") ? name.substr(6) : name;
}

std::string Layout::GoodGuestRelease() const { return trimmedFile(GoodGuestPath()); }

std::optional<std::string> Layout::GuestReverted() const {
  std::string release = trimmedFile(GuestRevertedPath());
  if (release.empty()) return std::nullopt;
  return release;
}

base::Status Layout::writeSmall(const std::string& path, std::string_view data) const {
  return afs::write(*fs_, path, data, 0644, 0755);
}

base::Status Layout::StageNext(const afs::Fill& fill) const {
  return afs::writeFrom(*fs_, NextPath(), fill, 0755, 0755);
}
base::Status Layout::StageNextNetWrap(const afs::Fill& fill) const {
  return afs::writeFrom(*fs_, NextNetWrapPath(), fill, 0755, 0755);
}
base::Status Layout::StageNextTray(const afs::Fill& fill) const {
  return afs::writeFrom(*fs_, NextTrayPath(), fill, 0755, 0755);
}
base::Status Layout::StageNextManifest(std::string_view bytes) const {
  return writeSmall(NextManifestPath(), bytes);
}
base::Status Layout::StageNextQEMU(const std::string& tree) const {
  return stageTreeLink(tree, "qemu-", NextQEMUPath());
}
base::Status Layout::StageNextGuest(const std::string& tree) const {
  return stageTreeLink(tree, "guest-", NextGuestPath());
}

base::Status Layout::stageTreeLink(const std::string& tree, std::string_view prefix,
                                   const std::string& link) const {
  std::string clean = internal::cleanPath(tree);
  // The tree has to sit directly in base_, because the link will store just its last component.
  if (folderOf(clean) != base_ || !nameOf(clean).starts_with(prefix)) {
    return base::Fail(
        base::Errorf("selfupdate: tree {} is not a {}* directory under {}", tree, prefix, base_));
  }
  base::Result<Kind> kind = fs_->kindOf(clean, true);
  if (!kind || *kind != Kind::kDir) {
    std::string why = !kind ? kind.error().message()
                      : *kind == Kind::kMissing
                          ? base::Error::FromErrno(ENOENT, "stat", clean).message()
                          : std::string("%!v(<nil>)");
    return base::Fail(base::Errorf("selfupdate: tree {} is not a directory ({})", tree, why));
  }
  // A unique name for the new link, so that the old one is replaced by one rename.
  std::string reserved = link + "." + randomPart() + ".tmp";
  // The exclusive create fails if the random name is already taken; the placeholder is then
  // removed because a symlink cannot be made over an existing file.
  base::Result<std::unique_ptr<afs::Handle>> placeholder = fs_->createExclusive(reserved, 0644);
  if (!placeholder) return base::Fail(placeholder.error());
  (void)(*placeholder)->Close();
  if (base::Status removed = fs_->remove(reserved); !removed) return removed;
  if (base::Status linked = fs_->symlink(nameOf(clean), reserved); !linked) return linked;
  if (base::Status old = removeIfPresent(*fs_, link); !old) {
    (void)fs_->remove(reserved);
    return old;
  }
  if (base::Status renamed = fs_->rename(reserved, link); !renamed) {
    (void)fs_->remove(reserved);
    return renamed;
  }
  return {};
}

// The agent's ".next" goes first, so a discard that stops half-way already makes NextStaged false
// and Swap refuses the remains. The trees behind the links are left for pruning.
base::Status Layout::DiscardNextBundle() const {
  for (std::string_view entry : kEntries) {
    if (base::Status removed = removeIfPresent(*fs_, in(entry) + ".next"); !removed) return removed;
  }
  return {};
}

std::pair<Layout::Names, base::Status> Layout::Swap() const {
  Names moved;
  // Just the agent's candidate is required. A run stopped after the agent moved has no such file
  // left, so a second Swap refuses it.
  if (!NextStaged()) {
    return {moved, base::Fail(base::Errorf("selfupdate: swap: no staged {}", nameOf(NextPath())))};
  }
  for (std::string_view entry : kEntries) {
    std::string member = in(entry);
    // A member without a candidate keeps its installed version. Links are not followed, so a link
    // counts as present even if its tree is gone.
    if (kindOrMissing(*fs_, member + ".next", false) == Kind::kMissing) continue;
    // The installed name may be absent, on a first install or after a stop between the two
    // renames; the candidate then moves straight in and an existing ".prev" is left alone.
    if (kindOrMissing(*fs_, member, false) != Kind::kMissing) {
      if (base::Status s = fs_->rename(member, member + ".prev"); !s) return {moved, s};
    }
    if (base::Status s = fs_->rename(member + ".next", member); !s) return {moved, s};
    // Recorded after both renames, so a member that failed between them is not in the list; Revert
    // still finds it by its ".prev".
    moved.emplace_back(entry);
    // From here on the agent's ".prev" marks the layout as interrupted, durably.
    if (entry == kAgentEntry) {
      if (base::Status s = afs::syncDir(*fs_, base_); !s) return {moved, s};
    }
  }
  return {moved, afs::syncDir(*fs_, base_)};
}

// Goes by the ".prev" names on disk and not by what Swap returned, so another process can run it
// after a crash, and a second run continues where the first stopped.
std::pair<Layout::Names, base::Status> Layout::Revert() const {
  Names restored;
  for (auto it = kEntries.rbegin(); it != kEntries.rend(); ++it) {
    std::string member = in(*it);
    if (kindOrMissing(*fs_, member + ".prev", false) == Kind::kMissing) continue;
    // The marker goes last, after every other member is back on disk.
    if (*it == kAgentEntry) {
      if (base::Status s = afs::syncDir(*fs_, base_); !s) return {restored, s};
    }
    // An existing file is replaced by the rename below, but Windows cannot rename over a directory
    // link, so the link is removed first. Its ".prev" is still there if the next step fails.
    if (kindOrMissing(*fs_, member, false) == Kind::kLink) {
      if (base::Status s = fs_->remove(member); !s) return {restored, s};
    }
    if (base::Status s = fs_->rename(member + ".prev", member); !s) return {restored, s};
    restored.emplace_back(*it);
  }
  return {restored, afs::syncDir(*fs_, base_)};
}

// Renames the entry's ".prev" to a name stamped with the current time, such as
// "pelmor-tray.exe.<stamp>.old". A missing ".prev" is not an error, so a repeated Commit passes;
// the returned name may then not exist, and callers ignore the result of deleting it.
base::Result<std::string> Layout::setAside(std::string_view entry) const {
  uint64_t stamp = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
  std::string aside = in(entry) + "." + internal::base36(stamp) + ".old";
  base::Status renamed = fs_->rename(in(entry) + ".prev", aside);
  if (!renamed && !renamed.error().IsNotExist()) return base::Fail(renamed.error());
  return aside;
}

base::Status Layout::Commit() const {
  // A running executable cannot be deleted on Windows; the ones set aside earlier go now.
  if (base::Result<std::vector<afs::Filesystem::Entry>> names = fs_->list(base_); names) {
    for (const afs::Filesystem::Entry& e : *names) {
      for (std::string_view exe : {kAgentEntry, kTrayEntry}) {
        if (e.name.starts_with(exe) && e.name.ends_with(".old") &&
            e.name.size() >= exe.size() + 4) {
          (void)fs_->remove(in(e.name));
        }
      }
    }
  }
  base::Result<std::string> agent_aside = setAside(kAgentEntry);
  if (!agent_aside) return base::Fail(agent_aside.error());
  // The marker's removal is made durable before any other ".prev" is deleted. Otherwise a crash
  // could leave a layout that still looks interrupted but has lost the old members a revert needs.
  if (base::Status s = afs::syncDir(*fs_, base_); !s) return s;
  (void)fs_->remove(*agent_aside);
  for (std::string_view entry : kEntries) {
    if (entry == kAgentEntry) continue;
    // The old tray may still be running, so it is set aside like the agent; the remaining members
    // are deleted directly.
    if (entry == kTrayEntry) {
      base::Result<std::string> aside = setAside(entry);
      if (!aside) return base::Fail(aside.error());
      (void)fs_->remove(*aside);
      continue;
    }
    if (base::Status s = removeIfPresent(*fs_, in(entry) + ".prev"); !s) return s;
  }
  return afs::syncDir(*fs_, base_);
}

base::Status Layout::MarkGuestGood(std::string_view release) const {
  std::string tree = GuestTree(release);
  base::Result<Kind> kind = fs_->kindOf(tree, true);
  if (!kind || *kind != Kind::kDir) {
    std::string why = !kind ? kind.error().message()
                      : *kind == Kind::kMissing
                          ? base::Error::FromErrno(ENOENT, "stat", tree).message()
                          : std::string("%!v(<nil>)");
    return base::Fail(base::Errorf("selfupdate: tree {} is not a directory ({})", tree, why));
  }
  // The newline is trimmed again when GoodGuestRelease reads the file.
  return writeSmall(GoodGuestPath(), std::string(release) + "\n");
}

base::Status Layout::MarkGuestReverted(std::string_view release) const {
  return writeSmall(GuestRevertedPath(), std::string(release) + "\n");
}

std::pair<Layout::Names, base::Status> Layout::pruneTrees(
    std::string_view prefix, const std::vector<std::optional<std::string>>& keep) const {
  Names removed;
  base::Result<std::vector<afs::Filesystem::Entry>> names = fs_->list(base_);
  if (!names) return {removed, base::Fail(names.error())};
  // The tree prefix is part of the name, so pruning guest trees leaves half-removed QEMU trees to
  // their own prune.
  const std::string doomed_prefix = ".prune-" + std::string(prefix);
  for (const afs::Filesystem::Entry& e : *names) {
    if (e.kind != Kind::kDir) continue;
    // A tree whose removal stopped half-way carries this name, never its own: a tree under its
    // own name is always whole, so reusing one by its name is safe.
    if (e.name.starts_with(doomed_prefix)) {
      if (base::Status s = fs_->removeAll(in(e.name)); !s) return {removed, s};
      continue;
    }
    if (!e.name.starts_with(prefix)) continue;
    std::string path = in(e.name);
    bool kept = false;
    // An unset entry in `keep` matches nothing.
    for (const std::optional<std::string>& k : keep) kept = kept || (k && *k == path);
    if (kept) continue;
    std::string doomed = in(".prune-" + e.name + "." + randomPart());
    if (base::Status s = fs_->rename(path, doomed); !s) return {removed, s};
    // Listed as soon as the rename takes the tree's own name away, even if the deletion after it
    // fails; the next prune finishes the job.
    removed.push_back(e.name);
    if (base::Status s = fs_->removeAll(doomed); !s) return {removed, s};
  }
  return {removed, {}};
}

std::pair<Layout::Names, base::Status> Layout::PruneGuestTrees() const {
  std::string good = GoodGuestRelease();
  std::optional<std::string> good_tree;
  // Without a recorded release the option stays unset, since GuestTree("") would name a bare
  // "guest-" folder.
  if (!good.empty()) good_tree = GuestTree(good);
  return pruneTrees("guest-", {CommittedGuestTree(), NextGuestTree(), good_tree});
}

std::pair<Layout::Names, base::Status> Layout::PruneQEMUTrees() const {
  return pruneTrees("qemu-", {CommittedQEMUTree(), NextQEMUTree()});
}

}  // namespace pelmor::selfupdate
