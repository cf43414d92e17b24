// What the files view should show: the binds worked out from the manifests, the titles and the
// versions.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "agent/guestagent/apps/app_records.h"
#include "agent/guestagent/core/paths.h"
#include "agent/guestagent/files/file_versions.h"
#include "agent/guestagent/files/files_view.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/tz/layouts.h"
#include "base/tz/location.h"
#include "shared/dashboard/records.h"

namespace pelmor::guestagent::internal {
namespace {

// This app's manifest switches the whole view on, while its own directories are left out of it.
constexpr char kFilesApp[] = "files";
// The tiers shown, in the order that decides a directory mounted from two of them.
constexpr std::string_view kShownTiers[] = {"data", "unversioned", "files"};

// A missing catalog and one that does not decode look the same to the caller. Neither fails the
// refresh, because titles only affect folder names.
std::optional<dashboard::Catalog> readCatalog(Executor& executor, const FilesViewEnv& env) {
  base::Result<std::string> text = executor.ReadFile(env.catalog);
  if (!text) return std::nullopt;
  base::Result<dashboard::Catalog> catalog = base::DecodeJson<dashboard::Catalog>(*text);
  if (!catalog) return std::nullopt;
  return std::move(*catalog);
}

// Falls back to UTC when the zone file is missing or malformed. The versions are still shown then,
// under folder names in UTC.
tz::Location localZone(Executor& executor, const FilesViewEnv& env) {
  base::Result<std::string> data = executor.ReadFile(env.local_zone);
  if (!data) return tz::UTC();
  base::Result<tz::Location> zone = tz::LocationFromTZif("Local", *data);
  return zone ? *zone : tz::UTC();
}

// "2026-10-25 Sun 02.30": the version's local wall clock, which the household reads.
std::string versionFolder(const tz::Location& zone, base::Time at) {
  // The name stops at the minute, so two versions can share one, within a minute or across a
  // repeated hour. filesViewWanted settles which of them is shown.
  const tz::CivilTime t = zone.At(at);
  return fmt::format("{:04}-{:02}-{:02} {} {:02}.{:02}", t.year, t.month, t.day,
                     tz::WeekdayAbbreviation(t.weekday), t.hour, t.minute);
}

// The app's directories of one tier, each once, in the order the containers first mount them.
std::vector<std::string> dirsOf(const manifest::Manifest& m, std::string_view tier) {
  // A directory mounted by two containers must come out once, or filesViewWanted would take the
  // second for a clash between tiers and log it. The linear search keeps first-mount order.
  std::vector<std::string> dirs;
  for (const manifest::Container& c : m.containers) {
    for (const manifest::Mount& mount : c.mounts) {
      if (mount.tier == tier && std::ranges::find(dirs, mount.dir) == dirs.end()) {
        dirs.push_back(mount.dir);
      }
    }
  }
  return dirs;
}

// No slash goes before the first part, so an absolute first part keeps the result absolute. Paths
// are cleaned here before they serve as map keys, which viewMounts' mount points are later
// compared with.
std::string join(std::initializer_list<std::string_view> parts) {
  std::string path;
  for (std::string_view part : parts) {
    if (!path.empty()) path += '/';
    path += part;
  }
  return CleanPath(path);
}

}  // namespace

// Makes a title into a single path component that is neither hidden nor "." or "..". When nothing
// but dots is left, find_first_not_of returns npos and erase clears the whole string, so callers
// must expect an empty name.
std::string folderName(std::string_view title) {
  std::string name(title);
  std::ranges::replace(name, '/', '-');
  name.erase(0, name.find_first_not_of('.'));
  return name;
}

// A folder of records that cannot be listed gives an empty list, but a listed record that cannot
// be read fails the call. Skipping that record would make its app look uninstalled and get its
// folders unmounted.
base::Result<std::vector<manifest::Manifest>> viewManifests(const base::Context&,
                                                            Executor& executor,
                                                            const FilesViewEnv& env) {
  std::vector<manifest::Manifest> manifests;
  base::Result<std::vector<std::string>> names = executor.ListDir(kAppsDir);
  if (!names) return manifests;
  // Keyed by the name inside the manifest, so accepted and staged records of one app collapse into
  // one, the later in the listing winning. Walking the map also gives name order, which decides
  // who keeps a contested folder name.
  std::map<std::string, manifest::Manifest> by_app;
  for (const std::string& name : *names) {
    if (!name.ends_with(kAcceptedSuffix) && !name.ends_with(kStagedSuffix)) continue;
    base::Result<std::string> text = executor.ReadFile(std::string(kAppsDir) + "/" + name);
    if (!text) return base::Fail(base::Wrapf(text.error(), "files view: read {}", name));
    base::Result<manifest::Parsed> parsed = manifest::Parse(*text);
    if (!parsed) {
      env.log("files view: {} does not parse ({}); not shown", name, parsed.error());
      continue;
    }
    by_app.insert_or_assign(parsed->manifest.name, std::move(parsed->manifest));
  }
  for (auto& [app, m] : by_app) manifests.push_back(std::move(m));
  return manifests;
}

// Returns an empty optional when the files app is absent, and otherwise a map from mount path to
// source, which may have no entries. Titles and the zone have fallbacks, so only an unreadable
// manifest fails it.
base::Result<WantedBinds> filesViewWanted(const base::Context& ctx, Executor& executor,
                                          const FilesViewEnv& env) {
  base::Result<std::vector<manifest::Manifest>> manifests = viewManifests(ctx, executor, env);
  if (!manifests) return base::Fail(manifests.error());
  if (std::ranges::none_of(*manifests,
                           [](const manifest::Manifest& m) { return m.name == kFilesApp; })) {
    return WantedBinds{};
  }
  const std::optional<dashboard::Catalog> catalog = readCatalog(executor, env);
  const tz::Location zone = localZone(executor, env);
  std::map<std::string, std::vector<FileVersion>> versions;
  for (FileVersion& version : fileVersions(ctx, executor)) {
    versions[version.app].push_back(std::move(version));
  }

  std::map<std::string, ViewBind> wanted;
  std::set<std::string> folders;
  for (const manifest::Manifest& m : *manifests) {
    if (m.name == kFilesApp) continue;
    std::string folder = folderName(dashboard::Title(catalog ? &*catalog : nullptr, m.name));
    // A title of dots alone would put the app's binds straight into the root, among the
    // other apps' folders.
    if (folder.empty()) folder = folderName(dashboard::TitleOf(m.name));
    // The first app in name order keeps the plain title. A second one titled "Home Assistant" and
    // named "plain" becomes "Home Assistant (plain)".
    if (folders.contains(folder)) folder += " (" + m.name + ")";
    folders.insert(folder);

    std::vector<std::string> files_dirs;
    for (std::string_view tier : kShownTiers) {
      for (const std::string& dir : dirsOf(m, tier)) {
        const std::string path = join({env.root, folder, dir});
        if (wanted.contains(path)) {
          env.log("files view: {} mounts {} in two tiers; showing the first", m.name,
                  base::Quote(dir));
          continue;
        }
        const bool files = tier == "files";
        // The source repeats the tier and app name, as in /var/lib/pelmor/data/plain/config,
        // though the shown path leaves the tier out. The flag makes files-tier binds read-only.
        wanted[path] = {join({kDataVolume, tier, m.name, dir}), files};
        if (files) files_dirs.push_back(dir);
      }
    }
    // Versions cover the files tier only. A directory that lost its place to an earlier tier is
    // not in this list either, so it gets no version folders.
    if (files_dirs.empty()) continue;
    for (const FileVersion& version : versions[m.name]) {
      const std::string shown = versionFolder(zone, version.at);
      for (const std::string& dir : files_dirs) {
        // try_emplace leaves an existing entry alone, so when two versions share a folder name the
        // first one listed is shown. A directory the version lacks is still entered here, and
        // reconcileFilesView skips it when the source does not exist.
        wanted.try_emplace(join({env.root, folder, "Versions", shown, dir}),
                           ViewBind{version.path + "/" + dir, true});
      }
    }
  }
  return WantedBinds(std::move(wanted));
}

}  // namespace pelmor::guestagent::internal
