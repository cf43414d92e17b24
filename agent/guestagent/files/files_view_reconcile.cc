// Making the mount table match the files view's wanted binds, under the lock that every process
// refreshing the view takes.
#include <algorithm>
#include <set>

#include "agent/guestagent/core/paths.h"
#include "agent/guestagent/files/files_view.h"
#include "base/file_lock.h"
#include "base/process.h"
#include "base/strings.h"

namespace pelmor::guestagent::internal {
namespace {

// Strict descendants only. With root "/run/pelmor/files-view", the path
// "/run/pelmor/files-view/Notes" passes, while the root itself, the root with a bare trailing
// slash and "/run/pelmor/files-view.lock" do not. The size test comes first, so indexing at the
// root's length stays in range.
bool below(std::string_view path, const FilesViewEnv& env) {
  return path.size() > env.root.size() + 1 && path.starts_with(env.root) &&
         path[env.root.size()] == '/';
}

// "<what> <path>: <error>: <output>", the output trimmed and kept even when blank.
base::Status runOn(const base::Context& ctx, Executor& executor, std::string_view what,
                   const std::string& path, const std::string& program,
                   const std::vector<std::string>& args) {
  base::RunResult result = executor.Run(ctx, program, args);
  if (result.ok()) return {};
  return base::Fail(base::ErrorWithOutput(std::string(what) + " " + path, result.status.error(),
                                          result.output, base::BlankOutput::kKeep));
}

// The lazy unmount (-l) takes the mount out of the tree at once even when a process still has
// files open in it, so a busy folder does not block the reconcile.
base::Status detach(const base::Context& ctx, Executor& executor, std::string_view what,
                    const std::string& point) {
  return runOn(ctx, executor, what, point, "umount", {"-l", point});
}

// The lock lasts as long as the returned descriptor, so callers keep it in a local until their
// last mount command is done.
base::Result<base::UniqueFd> lockFilesView(const FilesViewEnv& env) {
  base::Result<base::UniqueFd> lock = base::LockExclusive(env.lock, base::LockTarget::kFile);
  if (!lock) return base::Fail(base::Wrapf(lock.error(), "files view: lock"));
  return lock;
}

}  // namespace

// The lock file stands beside the root and not under it, so neither the mounts nor the pruning
// touch it. Fields not named here, such as local_zone, keep the defaults of FilesViewEnv.
FilesViewEnv filesViewIn(std::string_view run_dir, base::Logf log) {
  const std::string dir(run_dir);
  return FilesViewEnv{.log = std::move(log),
                      .root = dir + "/files-view",
                      .lock = dir + "/files-view.lock",
                      .catalog = dir + "/dashboard/catalog.json"};
}

// The fifth field of a mountinfo line is the mount point, with spaces written as \040, so a folder
// like "Home Assistant" matches a wanted path only after unescaping. A point with several mounts
// stacked on it is returned once for each, and reconcileFilesView relies on those repeats.
base::Result<std::vector<std::string>> viewMounts(Executor& executor, const FilesViewEnv& env) {
  base::Result<std::string> table = executor.ReadFile("/proc/self/mountinfo");
  if (!table) return base::Fail(base::Wrapf(table.error(), "files view: read the mount table"));
  std::vector<std::string> points;
  for (const std::string& line : base::Split(*table, "\n")) {
    std::vector<std::string> fields = base::Fields(line);
    if (fields.size() < 5) continue;
    std::string point = UnescapeMountPath(fields[4]);
    if (below(point, env)) points.push_back(std::move(point));
  }
  return points;
}

// A bind shows its source's own device and inode, so equal pairs mean the mount still shows the
// current source. A source deleted and made again normally differs. If either stat fails the
// answer is false, and the caller then treats the mount as stale.
bool same(Executor& executor, const std::string& a, const std::string& b) {
  base::Result<FileInfo> first = executor.Stat(a);
  base::Result<FileInfo> second = executor.Stat(b);
  return first && second && first->device == second->device && first->inode == second->inode;
}

// Climbs from the unmounted point towards the root, which below() excludes and so keeps. rmdir
// refuses a directory that is not empty or is still a mount point, so the climb ends at the first
// folder another bind needs.
void pruneViewDirs(const base::Context& ctx, Executor& executor, const FilesViewEnv& env,
                   std::string path) {
  while (below(path, env)) {
    if (!executor.Run(ctx, "rmdir", {path}).ok()) return;
    path = path.substr(0, path.rfind('/'));
  }
}

// Works in two passes, first removing what should not be there, then binding what is lacking. An
// empty optional means that nothing is wanted, so each mount found is detached. One failed path is
// recorded and the rest still get their turn. The caller must hold the view's lock.
base::Status reconcileFilesView(const base::Context& ctx, Executor& executor,
                                const FilesViewEnv& env, const WantedBinds& wanted) {
  base::Result<std::vector<std::string>> points = viewMounts(executor, env);
  if (!points) return base::Fail(points.error());
  auto is_wanted = [&wanted](const std::string& path) { return wanted && wanted->contains(path); };
  // Deepest first, so that a mount inside another goes before the one it stands in.
  std::ranges::stable_sort(*points, std::ranges::greater{},
                           [](const std::string& p) { return std::ranges::count(p, '/'); });
  std::vector<base::Error> errors;
  std::set<std::string> mounted;
  for (const std::string& point : *points) {
    // The first entry of a wanted point is kept and each repeat costs one umount. A path listed
    // twice is therefore detached once and left with a single mount.
    if (is_wanted(point) && mounted.insert(point).second) continue;
    if (base::Status detached = detach(ctx, executor, "unbind", point); !detached) {
      errors.push_back(detached.error());
    } else if (!is_wanted(point)) {
      pruneViewDirs(ctx, executor, env, point);
    }
  }
  if (wanted) {
    for (const auto& [path, bind] : *wanted) {
      // A stale mount is detached and then falls through to be bound again. If the detach fails
      // the path is left alone, since binding now would stack a second mount on the old one.
      if (mounted.contains(path)) {
        if (same(executor, path, bind.src)) continue;
        if (base::Status detached = detach(ctx, executor, "unbind stale", path); !detached) {
          errors.push_back(detached.error());
          continue;
        }
      }
      // A source that is absent or not a directory is passed over without an error. That is normal
      // for a version taken before the app had the directory.
      base::Result<FileInfo> source = executor.Stat(bind.src);
      if (!source || !source->IsDir()) continue;
      if (base::Status made = runOn(ctx, executor, "make", path, "mkdir", {"-p", path}); !made) {
        errors.push_back(made.error());
        continue;
      }
      if (base::Status bound = runOn(ctx, executor, "bind", path, "mount",
                                     {"-o", bind.ro ? "bind,ro" : "bind", bind.src, path});
          !bound) {
        errors.push_back(bound.error());
      }
    }
  }
  if (errors.empty()) return {};
  return base::Fail(base::Wrapf(base::Join(errors).error(), "files view"));
}

// The lock is taken before the wanted binds are worked out, so a slow process cannot apply an
// older answer over a newer one. If they cannot be worked out, it returns before changing a mount
// and the present view stays up.
base::Status refreshFilesView(const base::Context& ctx, Executor& executor,
                              const FilesViewEnv& env) {
  base::Result<base::UniqueFd> lock = lockFilesView(env);
  if (!lock) return base::Fail(lock.error());
  base::Result<WantedBinds> wanted = filesViewWanted(ctx, executor, env);
  if (!wanted) return base::Fail(wanted.error());
  return reconcileFilesView(ctx, executor, env, *wanted);
}

// Reads no manifests, so the view can be taken down even when they are unreadable.
base::Status tearDownFilesView(const base::Context& ctx, Executor& executor,
                               const FilesViewEnv& env) {
  base::Result<base::UniqueFd> lock = lockFilesView(env);
  if (!lock) return base::Fail(lock.error());
  return reconcileFilesView(ctx, executor, env, std::nullopt);
}

}  // namespace pelmor::guestagent::internal
