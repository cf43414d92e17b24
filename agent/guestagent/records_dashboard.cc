/*
 * Lists a catalog's installed apps as dashboard releases, in catalog order; a catalog without apps
 * gives none.
 */
#include "agent/guestagent/records_dashboard.h"

namespace pelmor::guestagent::dashboard {

std::vector<AppRelease> Releases(const Catalog& catalog) {
  std::vector<AppRelease> releases;
  if (!catalog.apps) return releases;
  for (const CatalogApp& app : *catalog.apps) {
    if (!app.installed) continue;
    // Without an update, the running version fills the version's place too.
    releases.push_back(AppRelease{app.name, app.title, app.running,
                                  app.update ? app.version : app.running, app.update});
  }
  return releases;
}

}  // namespace pelmor::guestagent::dashboard
