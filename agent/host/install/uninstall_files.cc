#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "agent/host/install/uninstall.h"
#include "agent/nic/windows_commands.h"
#include "shared/atomicfile/filesystem.h"

namespace pelmor::host {
namespace {

// The names in `folder`; a missing folder has none.
base::Result<std::vector<std::string>> listing(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    if (errno == ENOENT) return std::vector<std::string>{};
    return base::Fail(base::Error::FromErrno(errno, "open", folder));
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// A folder path compared as the platform does, with one trailing separator.
std::string folderKey(const DataFolder& layout, const std::string& path) {
  std::string p = path;
  if (layout.separator() == '\\') {
    std::transform(p.begin(), p.end(), p.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  } else {
    p = std::filesystem::path(p).lexically_normal().generic_string();
  }
  while (p.size() > 1 && p.ends_with(layout.separator())) p.pop_back();
  return p + layout.separator();
}

// `entry` is `kept` or holds it.
bool holds(const DataFolder& layout, const std::string& entry, const std::string& kept) {
  return !kept.empty() && folderKey(layout, kept).starts_with(folderKey(layout, entry));
}

// A POSIX shell single-quoted word.
std::string shQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

base::Status removeFiles(UninstallDeps& d, bool delete_state, const base::Logf& log) {
  atomicfile::internal::Filesystem& fs = atomicfile::internal::systemFilesystem();
  const DataFolder& layout = d.roots.folder;
  std::vector<base::Error> errs;
  removeSystemEntries(d, errs);
  base::Result<std::vector<std::string>> names = listing(d.roots.prefix);
  if (!names) {
    errs.push_back(names.error());
    return base::Join(errs);
  }
  const std::string state = d.cfg.StateDir();
  if (delete_state) {
    if (base::Status s = fs.removeAll(state); !s) errs.push_back(s.error());
  }
  // What holds the data stays unless the data go: the state folder wherever it is in the data
  // folder, the prefix's own state folder (the default backups and disks lie there even when the
  // cache is elsewhere), and the folders of the data volume images.
  const std::vector<std::string> kept = {state, d.roots.state, d.cfg.data_disk, d.cfg.state_disk};
  std::vector<leftover> left;
  for (const std::string& name : *names) {
    const std::string entry = layout.Join({d.roots.prefix, name});
    if (!delete_state && std::any_of(kept.begin(), kept.end(), [&](const std::string& k) {
          return holds(layout, entry, k);
        })) {
      continue;
    }
    // A link or junction inside goes itself; what it points at is never touched.
    if (base::Status s = fs.removeAll(entry); !s) left.push_back({entry, s.error()});
  }
  if (delete_state && ::rmdir(d.roots.prefix.c_str()) != 0 && errno != ENOENT) {
    left.push_back({d.roots.prefix, base::Error::FromErrno(errno)});
  }
  if (!left.empty()) removeLeftovers(d, left, errs, log);
  return base::Join(errs);
}

base::Status Uninstall(const base::Context& ctx, UninstallDeps& d, bool delete_data,
                       const base::Logf& log) {
  if (base::Status s = d.stop(ctx, log); !s) {
    return base::Fail(base::Error::Wrapping(
        fmt::format("stopping pelmor: {} -- nothing was removed; fix that and run this again",
                    s.error()),
        {s.error()}));
  }
  if (base::Status s = removeServices(ctx, d, log); !s) {
    return base::Fail(base::Error::Wrapping(
        fmt::format("{} -- nothing else was removed; fix that and run this again", s.error()),
        {s.error()}));
  }
  log("stopped and removed pelmor's system services");
  std::vector<base::Error> errs;
  if (base::Status s = removeNetwork(ctx, d, log); !s) {
    errs.push_back(s.error());
  } else {
    log("removed pelmor's network devices");
  }
  const std::string state = d.cfg.assignment_cache.empty() ? "" : d.cfg.StateDir();
  const bool deleting = delete_data && deletableState(d.roots.folder, d.roots.prefix, state);
  if (delete_data && !deleting && !state.empty() &&
      deletableState(d.roots.folder, d.roots.folder.Dir(state), state)) {
    // Absolute and not a root, but not ours: a user's own folder is never deleted for us.
    log("kept {}: it lies outside {}, so it is not deleted", state, d.roots.prefix);
  }
  if (base::Status s = removeFiles(d, deleting, log); !s) errs.push_back(s.error());
  if (deleting) {
    log("deleted {}: this machine's data volume and identity", state);
  } else if (!state.empty()) {
    const std::string hint = d.roots.folder.separator() == '\\'
                                 ? "`Remove-Item -Recurse -Force " + nic::psQuote(state) +
                                       "`, in a terminal opened as administrator,"
                                 : "`rm -rf -- " + shQuote(state) + "`, run as root,";
    log("kept {}: your data and this machine's identity. Installing again picks them up; {} "
        "deletes them for good",
        state, hint);
  }
  if (!errs.empty()) return base::Join(errs);
  log("pelmor is uninstalled");
  return {};
}

}  // namespace pelmor::host
