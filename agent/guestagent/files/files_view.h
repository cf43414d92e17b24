// The files view: one tree of bind mounts under /run/pelmor/files-view that the Files app serves,
// with a folder per app holding its areas and, for its files areas, every hourly version. The
// kernel's mount table is its only state: each refresh works out the binds wanted from the
// manifests, the catalog's titles and the versions, and makes the mounts match.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/guestagent/core/executor.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "shared/manifest/manifest.h"

namespace pelmor::guestagent::internal {

inline constexpr char kFilesViewRoot[] = "/run/pelmor/files-view";
inline constexpr char kFilesViewLock[] = "/run/pelmor/files-view.lock";
inline constexpr char kDashboardCatalog[] = "/run/pelmor/dashboard/catalog.json";
inline constexpr char kLocalZone[] = "/etc/localtime";

// Where the view lives and what it reads beside the volume; the defaults are the guest's own.
struct FilesViewEnv {
  base::Logf log;
  std::string root = kFilesViewRoot;
  std::string lock = kFilesViewLock;
  std::string catalog = kDashboardCatalog;
  std::string local_zone = kLocalZone;
};

// The view's places in another run folder (PELMOR_RUN_DIR), as a harness sets it.
FilesViewEnv filesViewIn(std::string_view run_dir, base::Logf log);

struct ViewBind {
  std::string src;
  bool ro = false;

  bool operator==(const ViewBind&) const = default;
};

// The binds wanted, by their cleaned path; none at all when no Files app is installed.
using WantedBinds = std::optional<std::map<std::string, ViewBind>>;

// Under the view's lock: the wanted binds worked out and the mounts made to match.
base::Status refreshFilesView(const base::Context& ctx, Executor& executor,
                              const FilesViewEnv& env);
// Under the view's lock: every bind of the view detached, its folders removed, the root kept.
base::Status tearDownFilesView(const base::Context& ctx, Executor& executor,
                               const FilesViewEnv& env);

// The installed and staged manifests by app name, a staged one replacing the installed one. An
// unreadable file fails the whole refresh; one that does not parse is only left out.
base::Result<std::vector<manifest::Manifest>> viewManifests(const base::Context& ctx,
                                                            Executor& executor,
                                                            const FilesViewEnv& env);
base::Result<WantedBinds> filesViewWanted(const base::Context& ctx, Executor& executor,
                                          const FilesViewEnv& env);
// The title with "/" made "-" and leading dots dropped; empty when nothing is left.
std::string folderName(std::string_view title);

base::Status reconcileFilesView(const base::Context& ctx, Executor& executor,
                                const FilesViewEnv& env, const WantedBinds& wanted);
// The mount points below the root, as the mount table lists them (escapes undone).
base::Result<std::vector<std::string>> viewMounts(Executor& executor, const FilesViewEnv& env);
// Whether both paths name one directory: the same device and inode.
bool same(Executor& executor, const std::string& a, const std::string& b);
// Removes `path` and its parents while they are empty and below the root.
void pruneViewDirs(const base::Context& ctx, Executor& executor, const FilesViewEnv& env,
                   std::string path);

}  // namespace pelmor::guestagent::internal
