/*
 * Decides when a handoff has run out, finds the title to show for an app, and reduces the catalog
 * to its installed apps. The functions keep no state; Title falls back on TitleOf when the catalog
 * has no entry of that name.
 */
#include "shared/dashboard/records.h"

namespace pelmor::dashboard {

bool Expired(const Handoff& handoff, base::Time now) {
  // The zero time stands below every real instant, so adding the lifetime to it is not taken.
  if (base::IsZero(handoff.issued.time)) return true;
  return now > handoff.issued.time + kHandoffLifetime;
}

std::string Title(const Catalog* catalog, std::string_view app) {
  if (catalog != nullptr && catalog->apps) {
    for (const CatalogApp& entry : *catalog->apps) {
      if (entry.name == app) return entry.title;
    }
  }
  return TitleOf(app);
}

std::string TitleOf(std::string_view app) {
  std::string title;
  size_t start = 0;
  while (true) {
    const size_t dash = app.find('-', start);
    std::string piece(app.substr(start, dash == std::string_view::npos ? dash : dash - start));
    // Only ASCII letters change, so a digit or the first byte of a UTF-8 sequence stays as it is.
    if (!piece.empty() && piece[0] >= 'a' && piece[0] <= 'z') piece[0] = char(piece[0] - 'a' + 'A');
    // start is 0 only for the first piece, so a leading hyphen still yields a blank.
    if (start != 0) title += ' ';
    title += piece;
    if (dash == std::string_view::npos) return title;
    start = dash + 1;
  }
}

std::vector<AppRelease> Releases(const Catalog& catalog) {
  std::vector<AppRelease> releases;
  if (!catalog.apps) return releases;
  for (const CatalogApp& app : *catalog.apps) {
    if (!app.installed) continue;
    releases.push_back(AppRelease{app.name, app.title, app.running,
                                  app.update ? app.version : app.running, app.update});
  }
  return releases;
}

}  // namespace pelmor::dashboard
