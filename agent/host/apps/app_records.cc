/*
 * Keeps the configuration's installed-app records and their merged rendering in step with two
 * sources: the cache folder of manifests and the data volume's own app list. Both roads turn
 * manifest bytes into a record with specOf, fold the renderings together with mergeRendered, and
 * then replace cfg.apps and cfg.app_rendered as a pair, so the two describe the same apps. A
 * manifest that cannot be used is logged and skipped, and the other apps still load. The volume
 * road also writes each accepted manifest to the cache, where the cache roads find it later.
 */
#include "agent/host/apps/app_records.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "base/quote.h"
#include "base/read_file.h"
#include "shared/atomicfile/atomicfile.h"
#include "shared/manifest/manifest.h"

namespace pelmor::host {
namespace {

constexpr mode_t kCacheFileMode = 0600;
constexpr mode_t kCacheFolderMode = 0700;

// The directive kinds after which adoptInstalledApps reads the cache again; after any other kind
// it returns before touching the folder.
bool changesApps(std::string_view kind) {
  return kind == "app-install" || kind == "app-restore" || kind == "backup-restore" ||
         kind == "app-uninstall";
}

// The cache folder's ".json" file names in byte order; none when it cannot be read.
std::vector<std::string> cacheFiles(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    // ".json" is five characters long, so the size test drops a file called just ".json", which
    // would leave an empty app name.
    if (name.size() <= 5 || !name.ends_with(".json")) continue;
    struct stat st {};
    const std::string path = folder + "/" + name;
    // stat follows symbolic links: a link to a regular file is kept, while a dangling link or a
    // folder such as "sub.json" is passed over without a log line.
    if (stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    names.push_back(name);
  }
  closedir(dir);
  // readdir promises no order. Sorting makes the order of the records and of the merged unit lists
  // depend on the file names alone.
  std::sort(names.begin(), names.end());
  return names;
}

// Compares position by position on name and manifest identity, so the same apps in another order
// count as different. The four-iterator form of std::equal also returns false for lists of unequal
// length instead of reading past the shorter one.
bool sameApps(const std::vector<AppSpec>& a, const std::vector<AppSpec>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const AppSpec& x, const AppSpec& y) {
    return x.name == y.name && x.manifest == y.manifest;
  });
}

}  // namespace

std::string appDataDir(std::string_view name) {
  return "/var/lib/pelmor/" + std::string("data") + "/" + std::string(name);
}

std::vector<std::string> payloadWords(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  // Each round skips white space and then takes the word i..j. For " a  b " it yields "a" and "b";
  // the last round finds only the trailing space, so j equals i and no empty word is added. The
  // casts to unsigned char are needed because isspace is undefined for negative values.
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t j = i;
    while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
    if (j > i) out.emplace_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string wordList(const std::vector<std::string>& words) {
  std::string out = "[";
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    out += words[i];
  }
  return out + "]";
}

// Parses and renders in turn, and hands back the error of the step that failed. The serving unit
// comes from the manifest's primary container: app "notes" with container "server" gives
// "pelmor-notes-server.service".
base::Result<appRecord> specOf(std::string_view bytes) {
  base::Result<manifest::Parsed> parsed = manifest::Parse(bytes);
  if (!parsed) return base::Fail(parsed.error());
  const manifest::Manifest& m = parsed->manifest;
  base::Result<quadlet::Rendered> rendered = quadlet::Render(m, "");
  if (!rendered) return base::Fail(rendered.error());
  appRecord out;
  out.spec = AppSpec{.name = m.name,
                     .data_dir = appDataDir(m.name),
                     .units = rendered->units,
                     .unit = quadlet::ContainerService(m.name, m.Primary().name),
                     .manifest = parsed->identity,
                     .version = m.version,
                     .min_memory_mb = m.min_memory_mb};
  // The spec has already copied the unit list, so the rendering can be moved out here; moving it
  // any earlier would leave spec.units empty.
  out.rendered = std::move(*rendered);
  return out;
}

base::Status cacheApp(const Config& cfg, std::string_view name, std::string_view bytes) {
  // Without a cache folder this succeeds before the name is looked at, so callers need no test of
  // their own.
  if (cfg.app_cache.empty()) return {};
  // The name becomes part of a path. Without this check "../x" would write outside the cache
  // folder.
  if (!manifest::ValidName(name)) {
    return base::Fail(base::Errorf("{} is not an app's name", base::Quote(name)));
  }
  return atomicfile::Write(cfg.app_cache + "/" + std::string(name) + ".json", bytes, kCacheFileMode,
                           kCacheFolderMode);
}

namespace internal {

// On a file name or unit that is already present the later app's entry wins, whereas the unit
// lists are simply appended, in the order the apps are merged and with any repeats kept.
void mergeRendered(quadlet::Rendered& into, const quadlet::Rendered& from) {
  for (const auto& [name, text] : from.files) into.files.insert_or_assign(name, text);
  for (const auto& [unit, ref] : from.image_refs) into.image_refs.insert_or_assign(unit, ref);
  into.units.insert(into.units.end(), from.units.begin(), from.units.end());
  into.container_units.insert(into.container_units.end(), from.container_units.begin(),
                              from.container_units.end());
  into.image_units.insert(into.image_units.end(), from.image_units.begin(), from.image_units.end());
}

}  // namespace internal

// No cache folder, an unreadable one and one without a usable manifest all give the same result:
// an empty set with found false. The callers must decide what that means for the pair they hold.
installedSet installedApps(const Config& cfg, const base::Logf& logf) {
  installedSet out;
  if (cfg.app_cache.empty()) return out;
  for (const std::string& name : cacheFiles(cfg.app_cache)) {
    const std::string path = cfg.app_cache + "/" + name;
    base::Result<std::string> bytes = base::ReadFile(path);
    if (!bytes) {
      logf("installed-app cache {} is unreadable ({}); bringing up without it", path,
           bytes.error().message());
      continue;
    }
    base::Result<appRecord> rec = specOf(*bytes);
    if (!rec) {
      logf("installed-app cache {} is unusable ({}); bringing up without it", path,
           rec.error().message());
      continue;
    }
    out.apps.push_back(rec->spec);
    internal::mergeRendered(out.rendered, rec->rendered);
  }
  out.found = !out.apps.empty();
  return out;
}

void restoreInstalledApps(Config& cfg, const base::Logf& logf) {
  installedSet set = installedApps(cfg, logf);
  // With nothing usable in the cache the configuration keeps the pair it already had.
  if (!set.found) return;
  std::vector<std::string> names;
  // The names are collected before the next step moves the records away.
  for (const AppSpec& app : set.apps) names.push_back(app.name);
  cfg.apps = std::move(set.apps);
  cfg.app_rendered = std::move(set.rendered);
  logf("installed apps {} restored from cache", wordList(names));
}

void adoptInstalledApps(Config& cfg, const api::Directive& d, const base::Logf& logf,
                        const api::DirectiveOutcome& o) {
  (void)o;  // every outcome counts: a failed act may still have changed the cache
  if (!changesApps(d.kind)) return;
  installedSet set = installedApps(cfg, logf);
  if (!set.found) {
    // Finding no app is normally taken as nothing learned, and the pair stays. After an uninstall
    // it is the expected result of removing the last app, so the pair is emptied, provided a cache
    // folder is configured at all.
    if (d.kind == "app-uninstall" && !cfg.app_cache.empty()) {
      cfg.apps.clear();
      cfg.app_rendered = {};
    }
    return;
  }
  cfg.apps = std::move(set.apps);
  cfg.app_rendered = std::move(set.rendered);
  for (const AppSpec& app : cfg.apps) {
    logf("installed app {} adopted into the running config (serving unit {})",
         base::Quote(app.name), app.unit);
  }
}

void adoptVolumeApps(Config& cfg, const base::Context& ctx, volumeReader* r,
                     const base::Logf& logf) {
  if (r == nullptr || !r->SupportsAppList()) return;
  base::Result<std::vector<std::string>> names = r->AppList(ctx);
  // A failed read leaves the pair untouched. An empty list that was read without error goes on
  // below and empties it.
  if (!names) {
    logf("could not read the volume's apps ({}); still reporting what this node installed",
         names.error().message());
    return;
  }
  std::vector<AppSpec> apps;
  quadlet::Rendered rendered;
  std::set<std::string> taken;
  for (const std::string& name : *names) {
    base::Result<std::string> text = r->AppInstalled(ctx, name);
    if (!text || text->empty()) {
      logf("the volume names {} but its manifest could not be read ({}); reporting without it",
           base::Quote(name), text ? "" : text.error().message());
      continue;
    }
    base::Result<appRecord> rec = specOf(*text);
    if (!rec) {
      logf("the volume's manifest for {} is unusable ({}); reporting without it", base::Quote(name),
           rec.error().message());
      continue;
    }
    // The listed name becomes a cache file's name and the record's key: it must be the
    // manifest's own, and only once.
    if (rec->spec.name != name) {
      logf("the volume names {} but its manifest names {}; reporting without it", base::Quote(name),
           base::Quote(rec->spec.name));
      continue;
    }
    // insert reports false for a name already taken. Names enter the set only after their manifest
    // has passed the checks above, so a skipped entry does not block a later good one.
    if (!taken.insert(name).second) {
      logf("the volume names {} more than once; reporting it once", base::Quote(name));
      continue;
    }
    apps.push_back(rec->spec);
    internal::mergeRendered(rendered, rec->rendered);
    // The write happens before the comparison below, so the cache is refreshed even when the pair
    // turns out unchanged. A failed write is only logged: the app is still part of this run's
    // records.
    if (base::Status cached = cacheApp(cfg, name, *text); !cached) {
      logf(
          "could not cache the volume's manifest for {} ({}); this node's next bring-up will "
          "not know about it",
          base::Quote(name), cached.error().message());
    }
  }
  // An unchanged list ends here without a log line and without replacing the pair.
  if (sameApps(apps, cfg.apps)) return;
  // The count is taken now because the next step moves the vector away.
  const size_t usable = apps.size();
  cfg.apps = std::move(apps);
  cfg.app_rendered = std::move(rendered);
  logf("adopted {} app(s) from the volume: {}", usable, wordList(*names));
}

}  // namespace pelmor::host
