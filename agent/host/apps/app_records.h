// The installed apps on the host: one cached manifest per app in the app cache folder, read into
// the configuration's pair of installed-app records and rendered units, and the data volume's
// own list adopted when this node starts serving it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/host/apps/app_ops.h"
#include "agent/host/core/config.h"
#include "agent/quadlet/quadlet.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "shared/api/directive.h"

namespace pelmor::host {

// An app's data area in the guest.
std::string appDataDir(std::string_view name);

// The installed-app record of a manifest and its rendering with no fixed address.
struct appRecord {
  AppSpec spec;
  quadlet::Rendered rendered;
};
base::Result<appRecord> specOf(std::string_view bytes);

// Keeps `bytes` as the app's cache file (0600 in a 0700 folder); nothing without a cache folder.
// A name that is not an app's name is refused: it names a file.
base::Status cacheApp(const Config& cfg, std::string_view name, std::string_view bytes);

struct installedSet {
  std::vector<AppSpec> apps;
  quadlet::Rendered rendered;
  bool found = false;  // at least one app was read
};
// The cache folder's apps in file-name order.
installedSet installedApps(const Config& cfg, const base::Logf& logf);

// At the agent's start: the pair from the cache.
void restoreInstalledApps(Config& cfg, const base::Logf& logf);

// After a finished act: the pair read again from the cache for the kinds that change it.
void adoptInstalledApps(Config& cfg, const api::Directive& d, const base::Logf& logf,
                        const api::DirectiveOutcome& o);

// When this node starts serving the data volume: the volume's apps become the pair and their
// manifests are cached.
void adoptVolumeApps(Config& cfg, const base::Context& ctx, volumeReader* r,
                     const base::Logf& logf);

// A payload's words, split at runs of white space.
std::vector<std::string> payloadWords(std::string_view text);

// Go's %v of a list of words: "[a b]".
std::string wordList(const std::vector<std::string>& words);

namespace internal {
// Adds one app's rendering to a running union.
void mergeRendered(quadlet::Rendered& into, const quadlet::Rendered& from);
}  // namespace internal

}  // namespace pelmor::host
